// The tables, reports and blocks of the cluster, HSM-entry and enclave
// resource commands, built from answer values. Each text is complete: the
// commands write it to standard output in one write.
#pragma once

#include <ctime>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "base/time.h"
#include "cmd/ostrel/json.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/enclave_responses.h"
#include "sdk/kms/identity_responses.h"
#include "sdk/kms/key_responses.h"
#include "sdk/kms/policy_responses.h"
#include "sdk/kms/rule_set.h"
#include "sdk/kms/status_responses.h"

namespace ostrel::cmd {

using Rules = std::map<sdk::kms::cmds::Command, sdk::kms::RuleSet>;

// Writes all of text in one call.
base::Error writeText(base::Writer& w, std::string_view text);

// The status report of `stat`; elapsed is the time the request took.
std::string statusReport(const sdk::kms::ClusterStatusResponse& status, base::Duration elapsed);
// The HSM table of `ls-hsm`, or "No HSMs found".
std::string hsmTable(const sdk::kms::ClusterStatusResponse& status);
// The sealed-entry table of `ls-hsm FILE`, or "No HSMs found".
std::string sealedKeyTable(const std::map<std::string, std::vector<uint8_t>>& entries);

// A policy file: top-level "allow" and "deny" found without regard to case,
// command names in any case, rule sets in every form RuleSet reads.
struct policyFile {
  Rules Allow, Deny;
};
base::Result<policyFile> parsePolicyFile(std::string_view data);
// The policy JSON that `get-policy --json` prints and parsePolicyFile reads:
// indented by four blanks, sections and command names sorted, no newline.
base::Result<std::string> policyJSON(const Rules& allow, const Rules& deny);

// The tags of `add-identity`: each text cut at its first ":"; a later key
// wins. Fails with "invalid tag %s: missing tag value".
base::Result<std::map<std::string, std::string>> parseTags(std::span<const std::string> texts);
// The report that shows a newly generated API key and its identity.
std::string apiKeyReport(std::string_view key, std::string_view identity);

// "YYYY-MM-DD hh:mm:ss" in the local zone; the zoned form in UTC with " UTC".
std::string localDate(base::Time t);
std::string zonedDate(base::Time t);

// One answer of `get-policy`; last: no empty line after it.
base::Result<std::string> policyBlock(const sdk::kms::PolicyResponse& p, bool json, bool last);
std::string identityBlock(const sdk::kms::IdentityResponse& id, bool last);
std::string enclaveStatusBlock(const sdk::kms::EnclaveStatusResponse& e);
std::string keyStatusBlock(const sdk::kms::KeyStatusResponse& k);
std::string policyStatusBlock(const sdk::kms::PolicyStatusResponse& p);

// The answers of a stat- command, each in one write: text blocks or JSON
// documents (FprintJSON), a newline between two answers and none after the
// last.
template <class Response>
base::Error writeStatusAnswers(base::Writer& w, const std::vector<Response>& answers, bool json,
                               std::string (*block)(const Response&)) {
  for (size_t i = 0; i < answers.size(); ++i) {
    const bool last = i + 1 == answers.size();
    if (json) {
      if (base::Error err = FprintJSON(w, answers[i])) return err;
      if (!last)
        if (base::Error err = writeText(w, "\n")) return err;
    } else if (base::Error err = writeText(w, block(answers[i]) + (last ? "" : "\n"))) {
      return err;
    }
  }
  return {};
}

// The twelve characters of a listing's "Date Created" column; now is the
// local time taken once per command.
std::string listDate(base::Time t, const std::tm& now);
std::tm localNow();

std::string enclaveListHeader();
std::string enclaveListRow(const sdk::kms::EnclaveStatusResponse& e, const std::tm& now);
std::string keyListHeader();
std::string keyListRow(const sdk::kms::KeyStatusResponse& k, const std::tm& now);
std::string policyListHeader();
std::string policyListRow(const sdk::kms::PolicyStatusResponse& p, const std::tm& now);
std::string identityListHeader();
std::string identityListRow(const sdk::kms::IdentityResponse& id, const std::tm& now);

}  // namespace ostrel::cmd
