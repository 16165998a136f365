// Read faults armed by tests (directory_testing.h).
#include <atomic>
#include <mutex>
#include <string>

#include "directory_testing.h"
#include "store.h"

namespace velmora_directory {

namespace {

std::atomic<bool> FaultArmed{false};
std::mutex FaultMutex;
/* Guarded by FaultMutex. */
std::string FaultObject; /* "" for every object */
std::string FaultAttribute;

}  // namespace

bool ReadFaultArmed(const char *fullName, const char *attribute) {
    if (!FaultArmed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(FaultMutex);
    if (!EqualsNoCase(attribute, FaultAttribute.c_str())) return false;
    return FaultObject.empty() || EqualsNoCase(fullName, FaultObject.c_str());
}

}  // namespace velmora_directory

extern "C" void DDBTestFailReads(const char *object, const char *attribute) {
    using namespace velmora_directory;
    std::lock_guard<std::mutex> lock(FaultMutex);
    FaultObject = object && attribute ? object : "";
    FaultAttribute = attribute ? attribute : "";
    FaultArmed.store(attribute != nullptr);
}
