#include "module/module.h"

#include "module/spotdl/spotdl.h"

namespace brimfetch::module {

void RegisterAll() { spotdl::Register(); }

}  // namespace brimfetch::module
