/*
 * Copies the key command requests into their protobuf messages and back, field by field. MarshalPB
 * fills a message the caller supplies, and UnmarshalPB overwrites the struct it is called on; an
 * empty base::Error means success. Where a check can fail, it runs before the first write, so a
 * failed call leaves its target as it was. Key types, byte fields and version numbers pass through
 * the helpers of convert.h.
 */
#include "sdk/kms/key_requests.h"

#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

namespace pb = ::varrok::kms;

base::Error CreateKeyRequest::MarshalPB(pb::CreateKeyRequest& msg) const {
  msg.set_name(Name);
  msg.set_type(keyTypeToPB(Type));
  msg.set_addversion(AddVersion);
  return {};
}

base::Error CreateKeyRequest::UnmarshalPB(const pb::CreateKeyRequest& msg) {
  auto type = keyTypeFromPB(msg.type());
  // Parsing the type is the only step here that can fail, so it comes before the assignments;
  // after them, a bad type would leave a half-changed request.
  if (!type) return type.error();
  Name = msg.name();
  Type = *type;
  AddVersion = msg.addversion();
  return {};
}

base::Error ImportKeyRequest::MarshalPB(pb::ImportKeyRequest& msg) const {
  msg.set_name(Name);
  msg.set_type(keyTypeToPB(Type));
  msg.set_key(bytesToPB(Key));
  return {};
}

base::Error ImportKeyRequest::UnmarshalPB(const pb::ImportKeyRequest& msg) {
  auto type = keyTypeFromPB(msg.type());
  if (!type) return type.error();
  Name = msg.name();
  Type = *type;
  Key = bytesFromPB(msg.key());
  return {};
}

base::Error ImportKeyRingRequest::MarshalPB(pb::ImportKeyRingRequest& msg) const {
  if (Name.empty()) return base::Error::New("kms: invalid ImportKeyRingRequest: name is empty");
  if (Versions.empty())
    return base::Error::New("kms: invalid ImportKeyRingRequest: no key versions");
  msg.set_name(Name);
  // Reserve takes an int, hence the cast; it makes room once for all versions.
  msg.mutable_versions()->Reserve(static_cast<int>(Versions.size()));
  for (const ImportKeyVersion& v : Versions) {
    pb::ImportKeyRingVersion* m = msg.add_versions();
    m->set_key(bytesToPB(v.Key));
    // Already a uint32_t, so unlike the int64_t versions of the other requests it needs no
    // clamping.
    m->set_version(v.Version);
    m->set_mackey(bytesToPB(v.MACKey));
    m->set_type(keyTypeToPB(v.Type));
  }
  return {};
}

base::Error ImportKeyRingRequest::UnmarshalPB(const pb::ImportKeyRingRequest& msg) {
  // Collected in a local vector: if the third of three versions has an unsupported type, the first
  // two are discarded and Name and Versions keep their old values.
  std::vector<ImportKeyVersion> versions;
  versions.reserve(msg.versions_size());
  for (const pb::ImportKeyRingVersion& m : msg.versions()) {
    auto type = keyTypeFromPB(m.type());
    if (!type) return type.error();
    // The values follow the member order of ImportKeyVersion. Key and MACKey have the same type,
    // so swapping them there or here would still compile.
    versions.push_back({m.version(), *type, bytesFromPB(m.key()), bytesFromPB(m.mackey())});
  }
  Name = msg.name();
  Versions = std::move(versions);
  return {};
}

namespace {
// Shared by both directions, so the same conflict reads the same on either side.
const char kAllVersionsConflict[] =
    "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible";
}  // namespace

base::Error DeleteKeyRequest::MarshalPB(pb::DeleteKeyRequest& msg) const {
  // A negative version passes together with AllVersions, because clamp32 turns it into 0 below: -1
  // goes out as 0, which UnmarshalPB accepts.
  if (AllVersions && Version > 0) return base::Error::New(kAllVersionsConflict);
  msg.set_name(Name);
  msg.set_version(clamp32(Version));
  msg.set_allversions(AllVersions);
  return {};
}

base::Error DeleteKeyRequest::UnmarshalPB(const pb::DeleteKeyRequest& msg) {
  if (msg.allversions() && msg.version() != 0) return base::Error::New(kAllVersionsConflict);
  Name = msg.name();
  Version = msg.version();
  AllVersions = msg.allversions();
  return {};
}

base::Error KeyStatusRequest::MarshalPB(pb::KeyStatusRequest& msg) const {
  msg.set_name(Name);
  // A negative version does not survive the round trip: -1 is sent as 0 and read back as 0.
  msg.set_version(clamp32(Version));
  return {};
}

base::Error KeyStatusRequest::UnmarshalPB(const pb::KeyStatusRequest& msg) {
  Name = msg.name();
  Version = msg.version();
  return {};
}

base::Error EncryptRequest::MarshalPB(pb::EncryptRequest& msg) const {
  msg.set_name(Name);
  msg.set_version(clamp32(Version));
  msg.set_plaintext(bytesToPB(Plaintext));
  msg.set_associateddata(bytesToPB(AssociatedData));
  return {};
}

base::Error EncryptRequest::UnmarshalPB(const pb::EncryptRequest& msg) {
  Name = msg.name();
  Version = msg.version();
  Plaintext = bytesFromPB(msg.plaintext());
  AssociatedData = bytesFromPB(msg.associateddata());
  return {};
}

base::Error GenerateKeyRequest::MarshalPB(pb::GenerateKeyRequest& msg) const {
  msg.set_name(Name);
  msg.set_version(clamp32(Version));
  msg.set_associateddata(bytesToPB(AssociatedData));
  // Clamped like the version, so a negative length goes out as 0 and asks for the server's
  // default.
  msg.set_length(clamp32(Length));
  return {};
}

base::Error GenerateKeyRequest::UnmarshalPB(const pb::GenerateKeyRequest& msg) {
  Name = msg.name();
  Version = msg.version();
  AssociatedData = bytesFromPB(msg.associateddata());
  Length = msg.length();
  return {};
}

base::Error MACRequest::MarshalPB(pb::MACRequest& msg) const {
  msg.set_name(Name);
  msg.set_version(clamp32(Version));
  msg.set_message(bytesToPB(Message));
  return {};
}

base::Error MACRequest::UnmarshalPB(const pb::MACRequest& msg) {
  Name = msg.name();
  Version = msg.version();
  Message = bytesFromPB(msg.message());
  return {};
}

base::Error DecryptRequest::MarshalPB(pb::DecryptRequest& msg) const {
  msg.set_name(Name);
  // Must stay truncate32, where the other requests clamp: 4294967297 goes out as 1.
  msg.set_version(truncate32(Version));
  msg.set_ciphertext(bytesToPB(Ciphertext));
  msg.set_associateddata(bytesToPB(AssociatedData));
  return {};
}

base::Error DecryptRequest::UnmarshalPB(const pb::DecryptRequest& msg) {
  Name = msg.name();
  // Widened without a sign, so a version sent as -1 comes back as 4294967295.
  Version = msg.version();
  Ciphertext = bytesFromPB(msg.ciphertext());
  AssociatedData = bytesFromPB(msg.associateddata());
  return {};
}

}  // namespace ostrel::sdk::kms
