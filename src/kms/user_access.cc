// Which name of a command's request a User's policy is tested against.
#include <string_view>

#include "kms/kms_handler.h"
#include "sdk/kms/error.h"
#include "sdk/kms/identity_requests.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/policy_requests.h"

namespace ostrel::kms {
namespace {

namespace cmds = sdk::kms::cmds;
using namespace sdk::kms;

// The key name of a key command, whatever its request type.
template <class V>
base::Error verifyName(cmds::Command cmd, const decoded& value, const accessInfo& access) {
  // The pointer is null when the decoded value is of another type than the command calls for. That
  // is denied, since there is no name to test.
  const V* v = valueIf<V>(value);
  if (!v) return ErrAccessDenied;
  return access.policy.Verify(cmd, v->Name);
}

}  // namespace

// Returns an empty error when access is granted. The policy is asked about both the command and
// the name taken from the decoded request, so a user may be allowed a command for some names and
// not for others.
base::Error verifyUserAccess(cmds::Command cmd, const decoded& value, const accessInfo& access,
                             const mtls::Identity& caller) {
  switch (cmd.Code()) {
    case cmds::kKeyCreate.Code():
      return verifyName<CreateKeyRequest>(cmd, value, access);
    case cmds::kKeyDelete.Code():
      return verifyName<DeleteKeyRequest>(cmd, value, access);
    case cmds::kKeyImport.Code():
      return verifyName<ImportKeyRequest>(cmd, value, access);
    case cmds::kKeyImportRing.Code():
      return verifyName<ImportKeyRingRequest>(cmd, value, access);
    case cmds::kKeyStatus.Code():
      return verifyName<KeyStatusRequest>(cmd, value, access);
    case cmds::kKeyEncrypt.Code():
      return verifyName<EncryptRequest>(cmd, value, access);
    case cmds::kKeyDecrypt.Code():
      return verifyName<DecryptRequest>(cmd, value, access);
    case cmds::kKeyGenerate.Code():
      return verifyName<GenerateKeyRequest>(cmd, value, access);
    case cmds::kKeyMAC.Code():
      return verifyName<MACRequest>(cmd, value, access);
    case cmds::kPolicyGet.Code():
    case cmds::kPolicyStatus.Code():
      return verifyName<PolicyRequest>(cmd, value, access);

    case cmds::kKeyList.Code():
    case cmds::kPolicyList.Code():
    case cmds::kIdentityList.Code(): {
      const ListRequest* v = valueIf<ListRequest>(value);
      if (!v) return ErrAccessDenied;
      // The prefix is tested as if it were a name. With prefix "a" and a start at "b", a policy
      // that allows just "a" passes this check and fails the next, so the page cannot begin among
      // names outside the policy.
      if (base::Error err = access.policy.Verify(cmd, v->Prefix)) return err;
      // A page may start past the prefix: the start must be allowed too.
      if (!v->ContinueAt.empty()) return access.policy.Verify(cmd, v->ContinueAt);
      return {};
    }

    case cmds::kIdentityCreate.Code(): {
      const CreateIdentityRequest* v = valueIf<CreateIdentityRequest>(value);
      if (!v) return ErrAccessDenied;
      // The name tested is the identity to be created and not the caller's own.
      return access.policy.Verify(cmd, v->Identity.String());
    }
    case cmds::kIdentityDelete.Code(): {
      const DeleteIdentityRequest* v = valueIf<DeleteIdentityRequest>(value);
      if (!v) return ErrAccessDenied;
      return access.policy.Verify(cmd, v->Identity.String());
    }
    case cmds::kIdentityStatus.Code(): {
      const IdentityRequest* v = valueIf<IdentityRequest>(value);
      if (!v) return ErrAccessDenied;
      // Anyone may look at itself.
      if (v->Identity == caller) return {};
      return access.policy.Verify(cmd, v->Identity.String());
    }

    // POLICY:CREATE, POLICY:DELETE, POLICY:ASSIGN, and anything not listed.
    default:
      // Denying by default means that a new command stays closed to users until it gets a case of
      // its own above.
      return ErrAccessDenied;
  }
}

}  // namespace ostrel::kms
