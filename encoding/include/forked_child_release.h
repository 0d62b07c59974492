#pragma once

// Descriptors that a component opened and holds (a listening socket, a locked recording file) and
// that a child forked without exec must not keep: the child's copy would hold the port, or the
// lock of the open file shared with the parent, after the parent let it go. Each is released in
// the child by the fork handler of this library (its number is pointed at /dev/null, so that the
// component's object in the child never reaches a file the child opens later); the parent's are
// untouched. A listening socket's accepted connections are released with it: the child would
// otherwise keep a connection open (the peer never sees it close) after the parent closed it.
// One registry in the process, since both components link this library.

namespace blocksupport::encoding {

// Marks `fd` to be released in a forked child, and when it is a listening socket, every
// connection accepted on it that the child finds open. Call right after opening (and binding) it.
void release_in_forked_child(int fd);

// Unmarks `fd`. Call right before closing it, so that a fork in between never reaches a number
// that another file has taken.
void keep_in_forked_child(int fd);

}  // namespace blocksupport::encoding
