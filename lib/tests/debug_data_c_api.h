// Calls every dd_ function from C, so that compiling debug_data_c_api.c proves the C part of
// debug_data.h is valid C. The C++ suite checks what the calls returned and left behind.
#ifndef BLOCKSUPPORT_TESTS_DEBUG_DATA_C_API_H
#define BLOCKSUPPORT_TESTS_DEBUG_DATA_C_API_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// What the getters returned, and the output buffers after the vector getters, which were filled
// with the sentinel -1 before the calls.
struct DdCallResults {
  const char* string_result;
  const char* second_string_result;
  const char* type_result;
  int int_result;
  float float_result;
  bool bool_result;
  int size_result;
  int int_buffer[3];
  float float_buffer[3];
};

// Publishes values under `key` through every dd_ setter, reads them back through every getter and
// calls dd_to_file with `path`.
struct DdCallResults call_every_dd_function(const char* key, const char* path);

#ifdef __cplusplus
}
#endif

#endif  // BLOCKSUPPORT_TESTS_DEBUG_DATA_C_API_H
