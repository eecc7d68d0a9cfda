#include "module/module.h"

namespace brimfetch::module {

// Built-in tool modules register here.
void RegisterAll() {}

}  // namespace brimfetch::module
