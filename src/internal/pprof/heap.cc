/*
 * Returns tcmalloc's heap sample as text, or an error in builds where OSTREL_TCMALLOC is not
 * defined.
 */
#include "internal/pprof/heap.h"

#ifdef OSTREL_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace ostrel::internal::pprof {

base::Result<std::string> HeapSample() {
#ifdef OSTREL_TCMALLOC
  std::string out;
  MallocExtension::instance()->GetHeapSample(&out);
  return out;
#else
  return base::Fail(base::Error::New("heap profiling needs tcmalloc"));
#endif
}

}  // namespace ostrel::internal::pprof
