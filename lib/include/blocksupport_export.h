// Export macro of libblocksupport. The library is built with hidden symbols; every class,
// function and variable meant for users carries BLOCKSUPPORT_EXPORT.
#ifndef BLOCKSUPPORT_EXPORT_H
#define BLOCKSUPPORT_EXPORT_H

#define BLOCKSUPPORT_EXPORT __attribute__((visibility("default")))

#endif  // BLOCKSUPPORT_EXPORT_H
