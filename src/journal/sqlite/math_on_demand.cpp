// The math functions that the static SQLite library refers to, bound to the
// system's libm on first call. Only SQL math functions and full-text ranking
// use them, and the journal issues neither; linking libm itself would make it
// a second shared library of the executable, loaded at every start. Linked
// into the statically built executable only: anything linked with the shared
// C++ runtime has libm already.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* libm() {
  static void* handle = [] {
    void* h = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      std::fprintf(stderr, "brimfetch: cannot load libm.so.6: %s\n", dlerror());
      std::abort();
    }
    return h;
  }();
  return handle;
}

template <typename Fn>
Fn bind(const char* name) {
  void* sym = dlsym(libm(), name);
  if (sym == nullptr) {
    std::fprintf(stderr, "brimfetch: libm.so.6 has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(sym);
}

}  // namespace

#define BRIMFETCH_MATH1(name)                                        \
  extern "C" double name(double x) {                                 \
    static const auto fn = bind<double (*)(double)>(#name);          \
    return fn(x);                                                    \
  }
#define BRIMFETCH_MATH2(name)                                        \
  extern "C" double name(double x, double y) {                       \
    static const auto fn = bind<double (*)(double, double)>(#name);  \
    return fn(x, y);                                                 \
  }

BRIMFETCH_MATH1(acos)
BRIMFETCH_MATH1(acosh)
BRIMFETCH_MATH1(asin)
BRIMFETCH_MATH1(asinh)
BRIMFETCH_MATH1(atan)
BRIMFETCH_MATH1(atanh)
BRIMFETCH_MATH1(cos)
BRIMFETCH_MATH1(cosh)
BRIMFETCH_MATH1(exp)
BRIMFETCH_MATH1(log)
BRIMFETCH_MATH1(sin)
BRIMFETCH_MATH1(sinh)
BRIMFETCH_MATH1(sqrt)
BRIMFETCH_MATH1(tan)
BRIMFETCH_MATH1(tanh)
BRIMFETCH_MATH1(trunc)
BRIMFETCH_MATH2(atan2)
BRIMFETCH_MATH2(fmod)
BRIMFETCH_MATH2(pow)
