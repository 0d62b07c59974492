// What every extracted example may assume: the public headers of the library, its stand-ins and
// its test kit (the kit's through both include spellings), and the standard headers the examples
// use. The live view's and the recorder's headers, where they are installed or built; the shared encoding's, in the
// tree (it is not installed).
#ifndef BLOCKSUPPORT_TESTS_EXAMPLE_CONTEXT_H
#define BLOCKSUPPORT_TESTS_EXAMPLE_CONTEXT_H

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "NE10.h"
#include "algo_helpers.h"
#include "block_config_utils.h"
#include "blocksupport/testkit/dbus_fake_flag_service.h"
#include "blocksupport/testkit/dbus_private_bus.h"
#include "blocksupport/testkit/scoped_env.h"
#include "blocksupport/testkit/temp_dir.h"
#include "debug_data.h"
#include "debug_data_test.h"
#include "feature_flag.h"
#include "fft.h"
#include "log_capture.h"
#include "private_bus_test.h"
#include "quenvar.h"
#include "status_cache.h"
#include "statuscache.h"
#ifdef BLOCKSUPPORT_EXAMPLES_LIVE_VIEW
#include "blocksupport/liveview/live_view.h"
#endif
#ifdef BLOCKSUPPORT_EXAMPLES_RECORDER
#include "blocksupport/recorder/recorder.h"
#endif
#ifdef BLOCKSUPPORT_EXAMPLES_ENCODING
#include "debug_value_cdr.h"
#include "registered_blocks.h"
#endif

#endif  // BLOCKSUPPORT_TESTS_EXAMPLE_CONTEXT_H
