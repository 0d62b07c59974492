/*
 * Drives the dd_ calls in a fixed order, setters, then getters, then the file dump, and hands the
 * raw results back by value without judging them.
 */
#include "debug_data_c_api.h"

#include "debug_data.h"

struct DdCallResults call_every_dd_function(const char* key, const char* path) {
  const int ints[3] = {1, 2, 3};
  const float floats[3] = {1.5f, 2.5f, 3.5f};
  struct DdCallResults results;
  int i;

  /* All setters share one key, so the getters below meet a key last set as a float vector. */
  dd_set_string(key, "text");
  dd_set_int(key, 5);
  dd_set_float(key, 2.5f);
  dd_set_bool(key, true);
  dd_set_int_vec(key, ints, 3);
  dd_set_float_vec(key, floats, 3);

  for (i = 0; i < 3; ++i) {
    results.int_buffer[i] = -1;
    results.float_buffer[i] = -1.0f;
  }
  /* Only the pointers are kept, not the characters, so the caller reads the text after the later
     calls have run. */
  results.string_result = dd_get_string(key);
  results.second_string_result = dd_get_string("another key");
  results.type_result = dd_get_type(key);
  results.int_result = dd_get_int(key);
  results.float_result = dd_get_float(key);
  results.bool_result = dd_get_bool(key);
  results.size_result = dd_get_size(key);
  dd_get_int_vec(key, results.int_buffer, 3);
  dd_get_float_vec(key, results.float_buffer, 3);

  dd_to_file(path, 2);
  return results;
}
