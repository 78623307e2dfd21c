// Checks the compiled stored, replicated and envelope schemas against a transcription of
// their tables: every message, every field with number, name, type and JSON
// name, and nothing more.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/protobuf/cluster.pb.h"
#include "internal/protobuf/db.pb.h"
#include "internal/protobuf/hsm.pb.h"
#include "internal/protobuf/key.pb.h"
#include "internal/protobuf/rpc.pb.h"

namespace ostrel::internal::protobuf {
namespace {

namespace gp = ::google::protobuf;

// "file F P" starts file F of package P, "message M" a message (nested ones as
// Outer.Inner), then one line per field: number, name, type, JSON name.
constexpr const char* kTable = R"(
file key.proto pellmor.kms
message SecretKey
  1 Key bytes key
  2 Type uint32 type
message HMACKey
  1 Key bytes key
  2 Hash uint32 hash
message SecretKeyVersion
  1 Key SecretKey key
  2 HMACKey HMACKey hmac_key
  3 CreatedAt Timestamp created_at
  4 CreatedBy string created_by
  5 Imported bool imported
message SecretKeyRing
  1 Versions map<uint32,SecretKeyVersion> versions
  2 Total uint32 total
  3 Latest uint32 latest
file db.proto pellmor.kms
message Info
  1 ID string id
  2 Version string version
  3 CommitID string commit
  4 InitAt Timestamp init_at
  5 FIPS140 bool fips140
message Addr
  1 Host string host
  2 Port uint32 port
message Commit
  1 Num uint64 num
  2 Type uint32 type
  3 Change bytes change
message SealedRootKey
  1 Keys map<string,bytes> keys
message Enclave
  1 Key SecretKey key
  2 CreatedAt Timestamp created_at
  3 CreatedBy string created_by
message Policy
  1 Allow map<string,Policy.RuleSet> allow
  2 Deny map<string,Policy.RuleSet> deny
  3 CreatedAt Timestamp created_at
  4 CreatedBy string created_by
message Policy.Rule
message Policy.RuleSet
  1 Rules map<string,Policy.Rule> rules
message Identity
  1 Privilege uint32 privilege
  2 Policy string policy
  3 CreatedAt Timestamp created_at
  4 CreatedBy string created_by
  5 IsServiceAccount bool is_service_account
  6 ServiceAccounts repeated string service_accounts
  7 Tags map<string,string> tags
file hsm.proto pellmor.kms
message TavHSMCiphertext
  1 Cipher uint32 cipher
  2 Version uint32 version
  3 DataKey bytes data_key
  4 Ciphertext bytes ciphertext
message HashicorpVaultCiphertext
  1 Cipher uint32 cipher
  2 DataKey bytes data_key
  3 Ciphertext bytes ciphertext
message EntrustKeyControlCiphertext
  1 Cipher uint32 cipher
  2 ID string id
  3 Nonce bytes nonce
  4 DataKey bytes data_key
  5 Ciphertext bytes ciphertext
message ThalesCipherTrustCiphertext
  1 Cipher uint32 cipher
  2 Version uint32 version
  3 IV bytes iv
  4 Tag bytes tag
  5 DataKey bytes data_key
  6 Ciphertext bytes ciphertext
message FortanixDSMCiphertext
  1 Cipher uint32 cipher
  2 KeyID string kid
  3 IV bytes iv
  4 Tag bytes tag
  5 DataKey bytes data_key
  6 Ciphertext bytes ciphertext
message PKCS11Ciphertext
  1 Cipher uint32 cipher
  2 KeyLabel string key_label
  3 DataKey bytes data_key
  4 Ciphertext bytes ciphertext
file rpc.proto pellmor.kms.rpc
message AddNode
  1 Node Addr node
message RemoveNode
  1 Node Addr node
  2 DeleteClusterOnNode bool delete_cluster_on_node
message CreateEnclave
  1 Name string name
  2 Enclave Enclave enclave
message DeleteEnclave
  1 Name string name
message CreateSecretKey
  1 Enclave string enclave
  2 Name string name
  3 Key SecretKeyVersion key
  4 MustNotExist bool must_not_exist
message DeleteSecretKey
  1 Enclave string enclave
  2 Name string name
  3 Version uint32 version
  4 AllVersions bool all_versions
message CreateIdentity
  1 Enclave string enclave
  2 Identity string identity
  3 Privilege uint32 privilege
  4 IsServiceAccount bool is_service_account
  5 CreatedAt Timestamp created_at
  6 CreatedBy string created_by
  7 ParentPrivilege uint32 parent_privilege
  8 Tags map<string,string> tags
message DeleteIdentity
  1 Enclave string enclave
  2 Identity string identity
message CreatePolicy
  1 Enclave string enclave
  2 Name string name
  3 Policy Policy policy
message DeletePolicy
  1 Enclave string enclave
  2 Name string name
message AssignPolicy
  1 Enclave string enclave
  2 Policy string policy
  3 Identity string identity
message AddHSM
  1 Name string name
  2 SealedKey bytes sealed_key
  3 Overwrite bool overwrite
message RemoveHSM
  1 Name string name
message CreateSecretKeyRing
  1 Enclave string enclave
  2 Name string name
  3 Versions map<uint32,SecretKeyVersion> versions
message ReplicateRequest
  1 NodeID uint32 node_id
  2 Commit uint64 commit
  3 Type uint32 type
  4 Change bytes change
  5 Cluster map<uint32,string> cluster
message ForwardRequest
  1 NodeID uint32 node_id
  2 Type uint32 type
  3 Change bytes change
message VoteRequest
  1 NodeID uint32 node_id
  2 Node string node
  3 Commit uint64 commit
file cluster.proto pellmor.kms
message Cluster
  1 Nodes map<uint32,string> nodes
)";

// One field as plain text. The table parser and the descriptor walk both produce this form, so the
// test can compare them member by member.
struct Field {
  int number;
  std::string name, type, json;
};
// Messages are keyed by short name, nested ones as Outer.Inner, and their fields keep the order of
// the table.
struct File {
  std::string package;
  std::map<std::string, std::vector<Field>> messages;
};

// Reads kTable line by line. file and message hold the current context, so a field belongs to the
// nearest message line above it, and that message to the nearest file line. Words are indexed
// without a length check: each line must have the full form described at kTable.
std::map<std::string, File> parseTable() {
  std::map<std::string, File> files;
  std::istringstream in(kTable);
  std::string line, file, message;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    // The raw string begins with a line break, so the first line read is blank.
    if (w.empty()) continue;
    if (w[0] == "file") {
      file = w[1];
      files[file].package = w[2];
    } else if (w[0] == "message") {
      message = w[1];
      // The lookup alone creates the entry. Policy.Rule has no field lines and would otherwise be
      // absent from the table's side.
      files[file].messages[message];
    } else {
      std::string type = w[2];
      // Five words mean a type of two: "6 ServiceAccounts repeated string service_accounts" gives
      // "repeated string". A map type is written without blanks and so stays one word.
      if (w.size() == 5) type += " " + w[3];
      files[file].messages[message].push_back({std::stoi(w[0]), w[1], type, w.back()});
    }
  }
  return files;
}

std::string shortName(const gp::Descriptor* d) {
  std::string full = d->full_name();
  for (std::string prefix : {"pellmor.kms.rpc.", "pellmor.kms.", "google.protobuf."})
    if (full.rfind(prefix, 0) == 0) return full.substr(prefix.size());
  return full;
}

std::string scalarType(const gp::FieldDescriptor* f) {
  if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) return shortName(f->message_type());
  return f->type_name();
}

// Spells a field's type as the table does. A map field is also a repeated field of a generated
// entry message, so the map case has to be tested first; the nodes of Cluster then give
// "map<uint32,string>" and not a repeated entry type.
std::string typeOf(const gp::FieldDescriptor* f) {
  if (f->is_map()) {
    const gp::Descriptor* e = f->message_type();
    return "map<" + scalarType(e->map_key()) + "," + scalarType(e->map_value()) + ">";
  }
  return (f->is_repeated() ? "repeated " : "") + scalarType(f);
}

// Adds d and, by recursion, the messages nested in it to out. Fields come in declaration order, so
// the table must list them in the order of the .proto file.
void collect(const gp::Descriptor* d, std::map<std::string, std::vector<Field>>& out) {
  // Each map field brings a nested entry message of its own. The table shows such a field only as
  // map<...>, so counting the entry would report a message that is not in the table.
  if (d->options().map_entry()) return;
  auto& fields = out[shortName(d)];
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    // The table has no word for presence, so a scalar declared optional or placed in a oneof would
    // otherwise match it unnoticed. Singular message fields have presence by nature and are
    // exempt.
    EXPECT_FALSE(f->has_presence() && !f->message_type()) << f->full_name();
    fields.push_back({f->number(), f->name(), typeOf(f), f->json_name()});
  }
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

// Finds a compiled schema file through one message generated from it. The result is null for a
// name not in the map, and also when the file was compiled under a path other than
// internal/protobuf/. A file added to the table needs an entry here too.
const gp::FileDescriptor* fileOf(const std::string& base) {
  static const std::map<std::string, const gp::FileDescriptor*> files = {
      {"key.proto", ::pellmor::kms::SecretKey::descriptor()->file()},
      {"db.proto", ::pellmor::kms::Info::descriptor()->file()},
      {"hsm.proto", ::pellmor::kms::TavHSMCiphertext::descriptor()->file()},
      {"rpc.proto", ::pellmor::kms::rpc::AddNode::descriptor()->file()},
      {"cluster.proto", ::pellmor::kms::Cluster::descriptor()->file()},
  };
  auto it = files.find(base);
  if (it == files.end() || it->second->name() != "internal/protobuf/" + base) return nullptr;
  return it->second;
}

TEST(Schema, MatchesTable) {
  auto want = parseTable();
  // The loop below visits only files named in the table, so the fixed count catches a file section
  // dropped from it.
  ASSERT_EQ(want.size(), 5u);
  size_t messages = 0;
  for (const auto& [base, wantFile] : want) {
    SCOPED_TRACE(base);
    const gp::FileDescriptor* fd = fileOf(base);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), wantFile.package);
    EXPECT_EQ(fd->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    std::map<std::string, std::vector<Field>> got;
    for (int i = 0; i < fd->message_type_count(); ++i) collect(fd->message_type(i), got);
    // The union of both sides' names lets a message found on only one side be reported, whichever
    // side that is.
    std::set<std::string> names;
    for (const auto& [n, _] : got) names.insert(n);
    for (const auto& [n, _] : wantFile.messages) names.insert(n);
    for (const std::string& n : names) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(got.contains(n)) << "missing in schema";
      ASSERT_TRUE(wantFile.messages.contains(n)) << "not in table";
      const auto& g = got.at(n);
      const auto& w = wantFile.messages.at(n);
      // Fatal, because the loop below indexes both lists with the same i. Comparing by position
      // means that a reordered field fails even if its number, name and type are unchanged.
      ASSERT_EQ(g.size(), w.size());
      for (size_t i = 0; i < g.size(); ++i) {
        EXPECT_EQ(g[i].number, w[i].number) << w[i].name;
        EXPECT_EQ(g[i].name, w[i].name);
        EXPECT_EQ(g[i].type, w[i].type) << w[i].name;
        EXPECT_EQ(g[i].json, w[i].json) << w[i].name;
      }
      ++messages;
    }
  }
  // A message removed from both the schema and the table would still match, so the total is
  // pinned: 4 in key.proto, 9 in db.proto, 6 in hsm.proto, 17 in rpc.proto and 1 in cluster.proto.
  // Change it together with the table.
  EXPECT_EQ(messages, 37u);
}

}  // namespace
}  // namespace ostrel::internal::protobuf
