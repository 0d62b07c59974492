// Compiled with the encoding against setters_only/quenvar.h: the framework's configuration there
// cannot be listed, so the live view and the recorder show its blocks' names only.
#include "debug_value_cdr.h"

static_assert(!blocksupport::encoding::kSettingsListable<Quenvar::BlockConfiguration>,
              "a configuration with only the setters cannot be listed");
