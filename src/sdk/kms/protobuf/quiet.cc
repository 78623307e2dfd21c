#include "sdk/kms/protobuf/quiet.h"

namespace ostrel::sdk::kms::protobuf {
namespace {

thread_local int quiet = 0;

}  // namespace

QuietLogs::QuietLogs() { ++quiet; }
QuietLogs::~QuietLogs() { --quiet; }

bool LogsQuiet() { return quiet > 0; }

}  // namespace ostrel::sdk::kms::protobuf
