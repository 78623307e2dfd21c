// Checks the compiled schema against a transcription of the message tables:
// every message of each file, every field with its number, name, type and JSON
// name, and nothing more.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/kms/protobuf/log.pb.h"
#include "sdk/kms/protobuf/request.pb.h"
#include "sdk/kms/protobuf/response.pb.h"
#include "sdk/kms/protobuf/rule.pb.h"

namespace ostrel::sdk::kms::protobuf {
namespace {

namespace gp = ::google::protobuf;

// "file F" starts a file, "message M" a message (nested ones as Outer.Inner),
// then one line per field: number, name, type, JSON name.
constexpr const char* kTable = R"(
file rule.proto
message Rule
message RuleSet
  1 Rules map<string,Rule> rules
file log.proto
message LogRecord
  1 Level sint32 level
  2 Time Timestamp time
  3 Message string message
  4 Trace repeated LogRecord.StackFrame trace
message LogRecord.StackFrame
  1 Function string function
  2 File string file
  3 Line uint32 line
file request.proto
message ClusterStatusRequest
message ListRequest
  1 Prefix string prefix
  2 ContinueAt string continue_at
  3 Limit uint32 limit
message AddClusterNodeRequest
  1 Host string host
message RemoveClusterNodeRequest
  1 Host string host
  2 DeleteClusterOnHost bool delete_cluster_on_host
message EditClusterRequest
  1 Host string host
  2 RemoveIDs repeated uint32 remove
message AddHSMRequest
  1 Name string name
  2 Overwrite bool overwrite
message RemoveHSMRequest
  1 Name string name
message CreateEnclaveRequest
  1 Name string name
message DeleteEnclaveRequest
  1 Name string name
message EnclaveStatusRequest
  1 Name string name
message LogRequest
  1 Level sint32 level
  2 Message string message
  3 Since Timestamp since
  4 TraceLevel sint32 trace_level
message CreateKeyRequest
  1 Name string name
  2 Type string type
  3 AddVersion bool add_version
message ImportKeyRequest
  1 Name string name
  2 Type string type
  3 Key bytes key
message ImportKeyRingVersion
  1 Type string type
  2 Key bytes key
  3 Version uint32 version
  4 MACKey bytes mac_key
message ImportKeyRingRequest
  1 Name string name
  2 Versions repeated ImportKeyRingVersion versions
message DeleteKeyRequest
  1 Name string name
  2 Version uint32 version
  3 AllVersions bool all_versions
message KeyStatusRequest
  1 Name string name
  2 Version uint32 version
message EncryptRequest
  1 Name string name
  2 Version uint32 version
  3 Plaintext bytes plaintext
  4 AssociatedData bytes associated_data
message GenerateKeyRequest
  1 Name string name
  2 Version uint32 version
  3 AssociatedData bytes associated_data
  4 Length uint32 length
message MACRequest
  1 Name string name
  2 Version uint32 version
  3 Message bytes message
message DecryptRequest
  1 Name string name
  2 Version uint32 version
  3 Ciphertext bytes ciphertext
  4 AssociatedData bytes associated_data
message CreatePolicyRequest
  1 Name string name
  2 Allow map<string,RuleSet> allow
  3 Deny map<string,RuleSet> deny
message PolicyRequest
  1 Name string name
message DeletePolicyRequest
  1 Name string name
message AssignPolicyRequest
  1 Identity string identity
  2 Policy string policy
message CreateIdentityRequest
  1 Identity string identity
  2 Privilege string privilege
  3 IsServiceAccount bool service_account
  4 Tags map<string,string> tags
message IdentityRequest
  1 Identity string identity
message DeleteIdentityRequest
  1 Identity string identity
file response.proto
message ErrResponse
  1 Message string message
message VersionResponse
  1 Version string version
  2 Commit string commit
  3 APIVersion string api_version
  4 Host string host
  5 FIPS140 bool fips140
message ServerStatusResponse
  1 Version string version
  2 APIVersion string api_version
  3 Host string host
  4 UpTime Duration uptime
  5 Role string role
  6 Commit uint64 commit
  7 Nodes map<uint32,string> nodes
  8 ID uint32 node_id
  9 LeaderID sint64 leader_id
  10 LastHeartbeat Duration last_heartbeat
  11 HeartbeatInterval Duration heartbeat_interval
  12 ElectionTimeout Duration election_timeout
  13 OS string sys_os
  14 Arch string sys_cpu_arch
  15 CPUs uint32 sys_cpu_num
  16 UsableCPUs uint32 sys_cpu_used
  17 HeapMemInUse uint64 sys_mem_heap_used
  18 StackMemInUse uint64 sys_mem_stack_used
  19 HSMs repeated string hsm
  20 ConfiguredHSMs repeated string hsm_active
message ProfileStatusResponse
  1 Started Timestamp started
  2 CPU bool cpu
  3 Heap bool heap
  4 Goroutine bool goroutine
  5 Thread bool thread
  6 BlockRate uint32 block_rate
  7 MutexFraction uint32 mutex_frac
message ClusterStatusResponse
  1 NodesUp map<uint32,ServerStatusResponse> nodes_up
  2 NodesDown map<uint32,string> nodes_down
message EnclaveStatusResponse
  1 Name string name
  2 CreatedAt Timestamp created_at
  3 CreatedBy string created_by
message ListEnclavesResponse
  1 Enclaves repeated EnclaveStatusResponse enclaves
  2 ContinueAt string continue_at
message KeyStatusResponse
  1 Name string name
  2 Version uint32 version
  3 Type string type
  4 CreatedAt Timestamp created_at
  5 CreatedBy string created_by
message ListKeysResponse
  1 Keys repeated KeyStatusResponse keys
  2 ContinueAt string continue_at
message EncryptResponse
  1 Version uint32 version
  2 Ciphertext bytes ciphertext
message DecryptResponse
  1 Plaintext bytes plaintext
message GenerateKeyResponse
  1 Version uint32 version
  2 Plaintext bytes plaintext
  3 Ciphertext bytes ciphertext
message MACResponse
  1 Version uint32 version
  2 MAC bytes mac
message PolicyStatusResponse
  1 Name string name
  4 CreatedAt Timestamp created_at
  5 CreatedBy string created_by
message PolicyResponse
  1 Name string name
  2 Allow map<string,RuleSet> allow
  3 Deny map<string,RuleSet> deny
  4 CreatedAt Timestamp created_at
  5 CreatedBy string created_by
message ListPoliciesResponse
  1 Policies repeated PolicyStatusResponse policies
  2 ContinueAt string continue_at
message IdentityResponse
  1 Identity string identity
  2 Privilege uint32 privilege
  3 Policy string policy
  4 CreatedAt Timestamp created_at
  5 CreatedBy string created_by
  6 IsServiceAccount bool is_service_account
  7 ServiceAccounts repeated string service_accounts
  8 Tags map<string,string> tags
message ListIdentitiesResponse
  1 Identities repeated IdentityResponse identities
  2 ContinueAt string continue_at
)";

// One field in the form shared by both sides: parseTable fills it from the table, collect from the
// compiled descriptors. The type is kept as text, so both have to spell it alike.
struct Field {
  int number;
  std::string name, type, json;
  bool operator==(const Field&) const = default;
};
using Messages = std::map<std::string, std::vector<Field>>;  // by message name
using Files = std::map<std::string, Messages>;               // by file base name

// Splits each line into words at white space. The variables file and message carry over from line
// to line, so a field belongs to the last message line above it and a message to the last file
// line. A field line needs at least four words.
Files parseTable() {
  Files files;
  std::istringstream in(kTable);
  std::string line, file, message;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    // The raw string begins with a line break, so its first line is empty.
    if (w.empty()) continue;
    if (w[0] == "file") {
      file = w[1];
      files[file];
    } else if (w[0] == "message") {
      message = w[1];
      // Indexing alone creates the entry. Without it a message that has no fields, such as Rule,
      // would be missing from the result and reported as not in the table.
      files[file][message];
    } else {
      std::string type = w[2];
      // Five words mean that the type has two: "4 Trace repeated LogRecord.StackFrame trace" gives
      // the type "repeated LogRecord.StackFrame" and the JSON name "trace". A map type must be
      // written without spaces, as in map<string,Rule>, to count as one word.
      if (w.size() == 5) type += " " + w[3];
      files[file][message].push_back({std::stoi(w[0]), w[1], type, w.back()});
    }
  }
  return files;
}

std::string shortName(const gp::Descriptor* d) {
  // Names relative to the package; the well-known types by their simple name.
  std::string full = d->full_name();
  // varrok.kms.LogRecord.StackFrame becomes LogRecord.StackFrame, and google.protobuf.Timestamp
  // becomes Timestamp, as the table writes them.
  for (std::string prefix : {"varrok.kms.", "google.protobuf."})
    if (full.rfind(prefix, 0) == 0) return full.substr(prefix.size());
  // A type of any other package keeps its full name and so differs from a short name in the table.
  return full;
}

std::string scalarType(const gp::FieldDescriptor* f) {
  // Message types need this branch because type_name() gives just "message" for them, which would
  // hide a change from one message type to another.
  if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) return shortName(f->message_type());
  return f->type_name();  // "string", "uint32", "sint64", ...
}

std::string typeOf(const gp::FieldDescriptor* f) {
  // Maps must be tested before is_repeated, which is true for them as well. Otherwise Allow in
  // CreatePolicyRequest would come out as a repeated CreatePolicyRequest.AllowEntry and not as
  // map<string,RuleSet>.
  if (f->is_map()) {
    const gp::Descriptor* e = f->message_type();
    return "map<" + scalarType(e->map_key()) + "," + scalarType(e->map_value()) + ">";
  }
  return (f->is_repeated() ? "repeated " : "") + scalarType(f);
}

// Adds d and, by recursion, its nested messages to out, each under its own name such as
// LogRecord.StackFrame. Map entry types are left out, since typeOf already shows their key and
// value in the type of the map field.
void collect(const gp::Descriptor* d, Messages& out) {
  if (d->options().map_entry()) return;
  // Creates the entry even when d has no fields, to match what parseTable does.
  std::vector<Field>& fields = out[shortName(d)];
  // Descriptors list fields in the order of their declaration, so the table has to keep that order
  // too.
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    fields.push_back({f->number(), f->name(), typeOf(f), f->json_name()});
  }
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

// Through a message of each file, which also links the file's generated code.
const gp::FileDescriptor* file(const std::string& base) {
  // Built once, on the first call. The pointers can be kept because generated descriptors stay in
  // place while the program runs.
  static const std::map<std::string, const gp::FileDescriptor*> files = {
      {"rule.proto", ::varrok::kms::Rule::descriptor()->file()},
      {"log.proto", ::varrok::kms::LogRecord::descriptor()->file()},
      {"request.proto", ::varrok::kms::ListRequest::descriptor()->file()},
      {"response.proto", ::varrok::kms::ErrResponse::descriptor()->file()},
  };
  auto it = files.find(base);
  // Gives null for an unknown name and also when the schema was compiled under another path. The
  // path matters because the schema files import each other by it, as the Imports test shows.
  if (it == files.end() || it->second->name() != "sdk/kms/protobuf/" + base) return nullptr;
  return it->second;
}

TEST(Schema, MatchesTable) {
  Files want = parseTable();
  // Makes sure the table was read at all: with an empty result the loop below would run zero times
  // and report nothing.
  ASSERT_EQ(want.size(), 4u);
  size_t messages = 0;
  for (const auto& [base, wantMessages] : want) {
    SCOPED_TRACE(base);
    const gp::FileDescriptor* fd = file(base);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), "varrok.kms");
    EXPECT_EQ(fd->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    Messages got;
    for (int i = 0; i < fd->message_type_count(); ++i) collect(fd->message_type(i), got);
    // The union of the names on both sides, so that a message present on one side only is found
    // and reported by name, whichever side it is.
    std::set<std::string> names;
    for (const auto& [n, _] : got) names.insert(n);
    for (const auto& [n, _] : wantMessages) names.insert(n);
    for (const std::string& n : names) {
      SCOPED_TRACE(n);
      // These two checks have to come before the at() calls, which throw for a missing name.
      ASSERT_TRUE(got.contains(n)) << "missing in schema";
      ASSERT_TRUE(wantMessages.contains(n)) << "not in table";
      const auto& g = got.at(n);
      const auto& w = wantMessages.at(n);
      // Stops here when the counts differ, since the loop runs up to g.size() and also indexes w.
      ASSERT_EQ(g.size(), w.size());
      // Compares by position, so a changed order fails even when the set of fields is the same.
      // Numbers need not be consecutive: PolicyStatusResponse goes from 1 to 4.
      for (size_t i = 0; i < g.size(); ++i) {
        EXPECT_EQ(g[i].number, w[i].number) << w[i].name;
        EXPECT_EQ(g[i].name, w[i].name);
        EXPECT_EQ(g[i].type, w[i].type) << w[i].name;
        EXPECT_EQ(g[i].json, w[i].json) << w[i].name;
      }
      ++messages;
    }
  }
  // Counts the messages compared to the end over the four files. A new message needs its lines in
  // the table, and this total raised together with the one in codec_test.cc.
  EXPECT_EQ(messages, 50u);
}

// Every file's fields: no explicit presence, no oneof, repeated scalars packed.
TEST(Schema, ImplicitPresenceAndPacking) {
  // These properties decide what goes on the wire but do not appear in the table. A field with
  // explicit presence, for example, is written even when it is set to its default, which would
  // change the encoding while name, number and type stay the same.
  for (const char* base : {"rule.proto", "log.proto", "request.proto", "response.proto"}) {
    const gp::FileDescriptor* fd = file(base);
    ASSERT_NE(fd, nullptr);
    std::vector<const gp::Descriptor*> todo;
    for (int i = 0; i < fd->message_type_count(); ++i) todo.push_back(fd->message_type(i));
    // A walk with an explicit stack, so messages at any depth of nesting are checked, not only the
    // top-level ones.
    while (!todo.empty()) {
      const gp::Descriptor* d = todo.back();
      todo.pop_back();
      for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
      // Entry types are made by protobuf for map fields, so the rules for declared fields are not
      // applied to them.
      if (d->options().map_entry()) continue;
      // Catches the keyword optional as well, because proto3 represents such a field by a oneof of
      // its own.
      EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name();
      for (int i = 0; i < d->field_count(); ++i) {
        const gp::FieldDescriptor* f = d->field(i);
        // Strings and bytes count as scalar here, since their C++ type is not a message. Singular
        // message fields have presence in proto3 anyway and are therefore not checked.
        bool scalar = f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE;
        if (scalar && !f->is_repeated()) {
          EXPECT_FALSE(f->has_presence()) << f->full_name();
        }
        // Strings and bytes cannot be packed, as each element needs its own length. Of the fields
        // in the table, only RemoveIDs in EditClusterRequest gets here; without packing, its
        // elements 1 and 2 would be written as 10 01 10 02 and not as 12 02 01 02.
        if (scalar && f->is_repeated() && f->type() != gp::FieldDescriptor::TYPE_STRING &&
            f->type() != gp::FieldDescriptor::TYPE_BYTES) {
          EXPECT_TRUE(f->is_packed()) << f->full_name();
        }
      }
    }
  }
}

TEST(Schema, Imports) {
  // Collects the direct imports of a file in a set, so the order of the import lines does not
  // matter.
  auto deps = [](const char* base) {
    std::set<std::string> out;
    const gp::FileDescriptor* fd = file(base);
    for (int i = 0; i < fd->dependency_count(); ++i) out.insert(fd->dependency(i)->name());
    return out;
  };
  using S = std::set<std::string>;
  // rule.proto has to stand alone: the request and response files import it, and protobuf does not
  // allow imports in a circle.
  EXPECT_EQ(deps("rule.proto"), S{});
  EXPECT_EQ(deps("log.proto"), S{"google/protobuf/timestamp.proto"});
  // LogRequest.Since needs the Timestamp, and the Allow and Deny maps need RuleSet.
  EXPECT_EQ(deps("request.proto"),
            (S{"google/protobuf/timestamp.proto", "sdk/kms/protobuf/rule.proto"}));
  // Only this file uses Duration, for the times in ServerStatusResponse. An import that is added
  // or dropped has to be entered here.
  EXPECT_EQ(deps("response.proto"),
            (S{"google/protobuf/duration.proto", "google/protobuf/timestamp.proto",
               "sdk/kms/protobuf/rule.proto"}));
}

}  // namespace
}  // namespace ostrel::sdk::kms::protobuf
