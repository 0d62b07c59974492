// The few names that differ between Fast-CDR 1.x (Debian 12) and 2.x (Debian 13), kept here so
// that the encoder reads the same on both.
#pragma once

#include <fastcdr/Cdr.h>
#include <fastcdr/config.h>

#include <cstddef>

namespace blocksupport::encoding::fastcdr_compat {

// The encoding that ROS 2 writes: CDR with DDS's encapsulation header (XCDR version 1 alignment).
#if FASTCDR_VERSION_MAJOR >= 2
inline constexpr auto dds_cdr = eprosima::fastcdr::DDS_CDR;
#else
inline constexpr auto dds_cdr = eprosima::fastcdr::Cdr::DDS_CDR;
#endif

// The bytes written so far, the encapsulation header included.
inline std::size_t serialized_length(const eprosima::fastcdr::Cdr& cdr) {
#if FASTCDR_VERSION_MAJOR >= 2
  return cdr.get_serialized_data_length();
#else
  return cdr.getSerializedDataLength();
#endif
}

}  // namespace blocksupport::encoding::fastcdr_compat
