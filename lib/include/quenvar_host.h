// What the support library's public headers need of the host block framework: the two classes
// they take by reference. Sources include the framework's own quenvar.h for the log stream.
//
// What the library relies on of the framework: a block's name, through `get_name()` (a virtual
// operation returning `const std::string&`); a configuration's eight `set` overloads, each taking
// the key and a `bool`, `double`, `int`, `std::string` or a vector of one of those, which the
// library only ever calls (BlockConfigUtils::set) and otherwise hands on to the live-view
// interface unread; and the log stream `Quenvar::ilog` over the C function `logger`.
//
// What the optional components (the live view and the recorder) use beyond that, and what they do
// without it:
// - they show a registered block's settings only where the configuration can be read back, as the
//   workstation's stand-in can: `history()`, a range of (key, value) pairs of every `set` call in
//   order, and `find(key)`, a pointer to the key's current value or null. This is detected when
//   they are compiled (block_settings.h of the shared encoding); built against a configuration
//   that has only the setters, they show each block's name and no settings.
// - nothing else: they name blocks by `get_name()` and log through `Quenvar::ilog`, as the library
//   does.
#ifndef BLOCKSUPPORT_QUENVAR_HOST_H
#define BLOCKSUPPORT_QUENVAR_HOST_H

namespace Quenvar {
class Block;
class BlockConfiguration;
}  // namespace Quenvar

#endif  // BLOCKSUPPORT_QUENVAR_HOST_H
