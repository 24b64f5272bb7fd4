#pragma once
// libxml2 keeps process-wide state (its character tables, the default parser and writer
// settings) that it sets up lazily on first use, without a lock. Threads that parse or write
// markup at the same time would race to set it up, so every user calls this first.

namespace paydemo {

// Sets up libxml2 exactly once for the whole process; cheap on every later call.
void InitXmlLibrary();

}  // namespace paydemo
