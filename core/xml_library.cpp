/*
 * Runs libxml2's global setup through a process-wide once-flag, shared by all callers.
 */
#include "core/xml_library.h"

#include <libxml/parser.h>

#include <mutex>

namespace paydemo {

void InitXmlLibrary() {
  static std::once_flag once;
  std::call_once(once, xmlInitParser);
}

}  // namespace paydemo
