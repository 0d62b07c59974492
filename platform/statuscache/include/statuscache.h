/* clang-format off */
/* Stand-in for the device's status-cache library (libstatuscache).
 *
 * The status cache keeps short named values in groups. A group is created once; its entries are
 * then written and read through lists of entry records, each list closed by a null pointer:
 *
 *   char text[] = "ready";
 *   sc_entry entry = {"state", sizeof text, text, SC_KIND_TEXT};
 *   sc_entry* list[] = {&entry, NULL};
 *   sc_create_group("camera", 64, 0, 16);    // 0, or -1 with errno EEXIST the second time
 *   sc_set_group("camera", list, 0);         // 1: one entry written
 *
 * Every function returns a negative value and sets errno when it fails. This stand-in holds the
 * store in the calling process, guarded by one lock, so every function is thread-safe; the
 * device's library keeps it outside the process. The functions have default visibility: a
 * program that defines its own sc_ functions takes the calls and may forward them with
 * dlsym(RTLD_NEXT, ...).
 */
/* clang-format on */
#ifndef STATUSCACHE_H
#define STATUSCACHE_H

#include <stdint.h>

#define STATUSCACHE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Kind of an entry whose value is a NUL-terminated text. */
#define SC_KIND_TEXT 3

/* Write flag marking the write of an entry's initial value. The stand-in accepts it and stores the
 * value as it does with flags 0. */
#define SC_SET_INITIAL 2

/* One entry exchanged with the store: four 64-bit fields. */
typedef struct sc_entry {
  /* The entry's NUL-terminated name. */
  const char* name;
  /* Writing: the number of bytes of `data` to store. Reading: the capacity of `data`. */
  int64_t size;
  /* Writing: the value's bytes. Reading: the buffer that receives them. */
  void* data;
  /* What the bytes mean, for example SC_KIND_TEXT; a read must name the kind that was written. */
  int64_t kind;
} sc_entry;

/* Creates the group `group` and returns 0. `size` (the group's byte budget) and `value_size` (the
 * largest size of one value) tell the device's store what to reserve; this stand-in allocates each
 * entry as it is written, so a group holds any number of entries, each of its own size. `flags`
 * must be 0.
 * Errors: EEXIST when the group exists (it is left as it was); EINVAL for a null or empty name,
 * non-zero flags or a negative size. */
STATUSCACHE_EXPORT int sc_create_group(const char* group, int64_t size, int flags,
                                       int64_t value_size);

/* Stores every entry of the null-terminated list `entries` in `group`, each as the `size` bytes at
 * `data`, replacing an entry of the same name, and returns the number of entries written. Either
 * every entry is written or, on failure, none. `flags` is 0 or SC_SET_INITIAL.
 * Errors: ENOENT for an unknown group; EINVAL for a null group name or list, other flags, or an
 * entry with a null name, a negative size or null data with a positive size. */
STATUSCACHE_EXPORT int sc_set_group(const char* group, sc_entry* const* entries, int flags);

/* Reads every entry of the null-terminated list `entries` from `group` into its `data` buffer and
 * returns the number of entries read. Of each value, at most `size` bytes are copied (a longer
 * value is cut, with no NUL added); the buffer's remaining bytes are left as they were. `flags`
 * must be 0. On failure, buffers of entries before the failing one may already be filled.
 * Errors: ENOENT for an unknown group or entry; EINVAL for a null group name or list, non-zero
 * flags, or an entry with a null name, a negative size, null data with a positive size or another
 * kind than the stored one. */
STATUSCACHE_EXPORT int sc_get_group(const char* group, sc_entry* const* entries, int flags);

/* Frees what the library holds for this process. In this stand-in the process holds the whole
 * store, so every group and entry is dropped; creating a group afterwards starts afresh. */
STATUSCACHE_EXPORT void sc_release_memory(void);

#ifdef __cplusplus
}
#endif

#endif /* STATUSCACHE_H */
