// The enclave commands over HTTPS, as the administrator sends them.
#include <gtest/gtest.h>

#include "kms/kms_node_test.h"
#include "sdk/kms/enclave_requests.h"
#include "sdk/kms/error.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/protobuf/well_known.h"

namespace ostrel::kms {
namespace {

namespace cmds = sdk::kms::cmds;
namespace pb = ::varrok::kms;
using testing::addFrame;
using testing::Answer;
using testing::Encoding;

// M is the wire message and has to be named by the caller, while V is deduced from the request.
// The result is one whole frame, so frames can be joined with + to form a batch.
template <class M, class V>
std::string frame(cmds::Command cmd, const V& v) {
  std::string b;
  addFrame<M>(b, cmd, v);
  return b;
}
std::string create(const std::string& name) {
  return frame<pb::CreateEnclaveRequest>(cmds::kEnclaveCreate,
                                         sdk::kms::CreateEnclaveRequest{.Name = name});
}
std::string remove(const std::string& name) {
  return frame<pb::DeleteEnclaveRequest>(cmds::kEnclaveDelete,
                                         sdk::kms::DeleteEnclaveRequest{.Name = name});
}
std::string status(const std::string& name) {
  return frame<pb::EnclaveStatusRequest>(cmds::kEnclaveStatus,
                                         sdk::kms::EnclaveStatusRequest{.Name = name});
}
// With the defaults, the listing starts at the first match and sets no limit of its own.
std::string list(const std::string& prefix, const std::string& continue_at = "",
                 int64_t limit = 0) {
  return frame<pb::ListRequest>(
      cmds::kEnclaveList,
      sdk::kms::ListRequest{.Prefix = prefix, .ContinueAt = continue_at, .Limit = limit});
}

// Reads the answer frames of cmd from a 200 body.
template <class M>
std::vector<M> answers(const Answer& a, cmds::Command cmd) {
  // EXPECT does not stop the function, so a wrong status is reported along with whatever decoding
  // then finds.
  EXPECT_EQ(a.status, 200) << a.message;
  std::vector<M> out;
  // Only a view of the body, so the answer must outlive the loop. A temporary passed by a caller
  // does, as it lives until the end of the full expression.
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size());
  while (!rest.empty()) {
    M m;
    // On success this yields the bytes after the decoded frame, which become the input of the next
    // round.
    auto next = cmds::DecodePB(rest, cmd, &m);
    if (!next) {
      ADD_FAILURE() << next.error().Message();
      // Without a decoded frame there is no new position to go on from, so staying in the loop
      // would repeat the same failure forever.
      break;
    }
    out.push_back(std::move(m));
    rest = *next;
  }
  return out;
}

// Sends commands as the administrator through the API and reads the database directly, so a test
// can compare the answer with what was really stored.
class EnclaveOps : public testing::KMSNode {
 protected:
  Answer admin(std::string body, Encoding enc = Encoding::Binary) {
    return post(admin_, "/v1/kms", std::move(body), enc);
  }
  internal::db::Database& db() { return *s_.clusterState().DB(); }
};

TEST_F(EnclaveOps, CreateStatusDelete) {
  // Taken before the request, so the stored creation time can be equal to it but not earlier.
  const base::Time before = base::Time::Now();
  Answer a = admin(create("e1"));
  EXPECT_EQ(a.status, 200) << a.message;
  EXPECT_EQ(a.body, "");

  // Two status frames in one body must give two answers in one response, which shows that a batch
  // of reads runs in full.
  auto st =
      answers<pb::EnclaveStatusResponse>(admin(status("e1") + status("e1")), cmds::kEnclaveStatus);
  // ASSERT, because the lines below index into the vector.
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].name(), "e1");
  EXPECT_EQ(st[0].createdby(), adminKey_->Identity().String());
  EXPECT_FALSE(sdk::kms::protobuf::ToTime(st[0].createdat()) < before);

  // The enclave key does not depend on the processor.
  auto meta = db().GetEnclave("e1");
  // The key never appears in a status answer, so its type and length can only be checked in the
  // database.
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->key().type(), 1u);  // AES256
  // 32 bytes are the 256 bits of an AES256 key.
  EXPECT_EQ(meta->key().key().size(), 32u);

  // Every request in the loop fails and changes nothing, so e1 still exists and the second
  // encoding meets the same state as the first.
  for (Encoding enc : {Encoding::Binary, Encoding::JSON}) {
    a = admin(create("e1"), enc);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.message, "enclave already exists");
    a = admin(status("nope"), enc);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.message, "enclave does not exist");
    a = admin(remove("nope"), enc);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.message, "enclave does not exist");
  }
}

TEST_F(EnclaveOps, DeleteRemovesEverythingInside) {
  ASSERT_EQ(admin(create("e1")).status, 200);
  // Puts a policy and an identity that uses it into the enclave, so that the deletion has contents
  // to remove.
  createPolicy("e1", "p", {});
  auto member = testing::newAPIKey();
  createIdentity("e1", member.Identity(), sdk::kms::Privilege::User, "p");

  Answer a = admin(remove("e1"));
  EXPECT_EQ(a.status, 200) << a.message;
  EXPECT_TRUE(base::Is(db().GetEnclave("e1").error(), sdk::kms::ErrEnclaveNotFound));
  EXPECT_EQ(admin(status("e1")).status, 404);

  // A new enclave of the same name starts empty.
  ASSERT_EQ(admin(create("e1")).status, 200);
  // Had the deletion dropped only the enclave's own record, the old identity and policy would turn
  // up again under the reused name.
  EXPECT_TRUE(
      base::Is(db().GetIdentity("e1", member.Identity()).error(), sdk::kms::ErrIdentityNotFound));
  EXPECT_TRUE(base::Is(db().GetPolicy("e1", "p").error(), sdk::kms::ErrPolicyNotFound));
  // The member's key was valid in the old enclave; the new one does not know it, so the request is
  // refused.
  a = post(member.client, "/v1/kms/e1", status("e1"));
  EXPECT_EQ(a.status, 403);
}

TEST_F(EnclaveOps, NameAndPrefixRules) {
  // One string serves for both limits: 81 characters are too many for a name and for a prefix.
  const std::string long_name(81, 'a');
  const std::string name_err = " is empty, too long or contains invalid characters";
  // Names and prefixes follow different rules: the name "a-" is refused, while "-" alone is
  // accepted as a prefix, although no enclave matches it. A good request expects an empty message.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"create empty", create(""), 400, "enclave name ''" + name_err},
      {"create dotted", create("a.b"), 400, "enclave name 'a.b'" + name_err},
      {"create long", create(long_name), 400, "enclave name '" + long_name + "'" + name_err},
      {"delete dashed", remove("a-"), 400, "enclave name 'a-'" + name_err},
      {"status slash", status("a/b"), 400, "enclave name 'a/b'" + name_err},
      {"list long prefix", list(long_name), 400, "enclave prefix '" + long_name + "'" + name_err},
      {"list dotted prefix", list("a."), 400, "enclave prefix 'a.'" + name_err},
      {"list slash prefix", list("a/"), 400, "enclave prefix 'a/'" + name_err},
      {"list dash prefix", list("-"), 200, ""},
      {"list underscore prefix", list("_"), 200, ""},
  };
  // No case creates or deletes anything, so both passes see the same empty state.
  for (Encoding enc : {Encoding::Binary, Encoding::JSON}) {
    for (const Case& c : cases) {
      // All cases share the same two checks, so the trace is what tells which one failed.
      SCOPED_TRACE(c.name);
      Answer a = admin(c.body, enc);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.message, c.message);
    }
  }
}

TEST_F(EnclaveOps, ListsByPages) {
  // aa and ac sort just before and just after the ab names, so a prefix that leaks on either side
  // is noticed.
  for (const char* name : {"aa", "ab1", "ab2", "ab3", "ab4", "ab5", "ac"})
    ASSERT_EQ(admin(create(name)).status, 200);
  auto page = [&](const std::string& prefix, const std::string& from, int64_t limit) {
    auto r =
        answers<pb::ListEnclavesResponse>(admin(list(prefix, from, limit)), cmds::kEnclaveList);
    std::vector<std::string> names;
    // Returns early because r[0] needs an element. ASSERT cannot be used here, as it returns no
    // value and the lambda has to return a pair.
    if (r.size() != 1) {
      ADD_FAILURE() << "want one frame, got " << r.size();
      return std::pair(names, std::string());
    }
    for (const auto& e : r[0].enclaves()) names.push_back(e.name());
    return std::pair(names, r[0].continueat());
  };
  using Names = std::vector<std::string>;
  // With limit 2 the page holds ab1 and ab2, and the marker is ab3, the first name not returned.
  // Passing it back includes that name, so the next page starts with ab3 and neither skips nor
  // repeats one.
  EXPECT_EQ(page("ab", "", 2), std::pair(Names{"ab1", "ab2"}, std::string("ab3")));
  EXPECT_EQ(page("ab", "ab3", 2), std::pair(Names{"ab3", "ab4"}, std::string("ab5")));
  EXPECT_EQ(page("ab", "ab5", 2), std::pair(Names{"ab5"}, std::string()));
  // An empty prefix matches all names, and limit 0 does not mean zero entries: all seven fit in
  // one page.
  EXPECT_EQ(page("", "", 0),
            std::pair(Names{"aa", "ab1", "ab2", "ab3", "ab4", "ab5", "ac"}, std::string()));
  // Continuing at aa, which lies outside the prefix, gives an empty page and does not jump ahead
  // to ab1.
  EXPECT_EQ(page("ab", "aa", 5), std::pair(Names{}, std::string()));
  // The limit equals the number of matches; the marker must still be empty, or a client would
  // fetch a needless empty page.
  EXPECT_EQ(page("ab", "", 5), std::pair(Names{"ab1", "ab2", "ab3", "ab4", "ab5"}, std::string()));

  // Each entry carries the enclave's status.
  auto r = answers<pb::ListEnclavesResponse>(admin(list("aa")), cmds::kEnclaveList);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].enclaves_size(), 1);
  EXPECT_EQ(r[0].enclaves(0).createdby(), adminKey_->Identity().String());
  EXPECT_TRUE(r[0].enclaves(0).has_createdat());
}

// Nothing of a batch runs unless all of it is good.
TEST_F(EnclaveOps, ABadLastFrameRunsNothing) {
  // Commands are counted from 0, so the good create is command 0 and the stray byte after it is
  // command 1.
  Answer a = admin(create("e1") + "x");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message, "command 1 is malformed");
  // Both frames are well formed here; the batch is refused because create writes and list reads.
  a = admin(create("e2") + list(""));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message, "request contains read and write commands");
  // Reads the database directly, since an error status alone would not prove that the leading
  // create had no effect.
  EXPECT_TRUE(base::Is(db().GetEnclave("e1").error(), sdk::kms::ErrEnclaveNotFound));
  EXPECT_TRUE(base::Is(db().GetEnclave("e2").error(), sdk::kms::ErrEnclaveNotFound));
}

}  // namespace
}  // namespace ostrel::kms
