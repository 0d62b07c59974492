// What the support library's public headers need of the host block framework: the two classes
// they take by reference. Sources include the framework's own quenvar.h for the log stream.
#ifndef BLOCKSUPPORT_QUENVAR_HOST_H
#define BLOCKSUPPORT_QUENVAR_HOST_H

namespace Quenvar {
class Block;
class BlockConfiguration;
}  // namespace Quenvar

#endif  // BLOCKSUPPORT_QUENVAR_HOST_H
