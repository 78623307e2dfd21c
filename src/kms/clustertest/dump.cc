/*
 * Builds a text snapshot of one node. ReadDump takes the membership from cluster.json on disk,
 * then walks the enclaves over the API and, inside each, its keys, MACs, policies and identities.
 * Each listing goes through all, which follows the pages to the end. The first failed read ends
 * the dump with that error, so a caller gets a whole dump or none.
 */
#include "kms/clustertest/dump.h"

#include <fmt/format.h>

#include <algorithm>

#include <fmt/ranges.h>
#include "internal/cluster/cluster.h"

namespace ostrel::kms::clustertest {

namespace {

// Every page of a listing, through list(ListRequest).
template <class T, class List>
base::Result<std::vector<T>> all(const std::string& enclave, List list) {
  std::vector<T> out;
  sdk::kms::ListRequest req{.Enclave = enclave};
  // An empty ContinueAt marks the last page; otherwise it goes into the request so that the next
  // call resumes there. An error on a later page discards the items gathered so far.
  for (;;) {
    base::Result<sdk::kms::Page<T>> page = list(req);
    if (!page) return base::Fail(page.error());
    for (T& item : page->Items) out.push_back(std::move(item));
    if (page->ContinueAt.empty()) return out;
    req.ContinueAt = page->ContinueAt;
  }
}

}  // namespace

base::Result<Dump> ReadDump(const sdk::kms::Client& c, const std::string& dir, uint64_t commit) {
  // One 30 second deadline covers the whole dump, not each call, so more enclaves or keys leave
  // less time per request.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  Dump d;
  d.Commit = commit;
  auto members = internal::cluster::ReadCluster(dir + "/cluster.json");
  if (!members) return base::Fail(members.error());
  for (const auto& [id, a] : *members) d.Cluster += fmt::format("{} {}\n", id, a.String());

  auto enclaves = all<sdk::kms::EnclaveStatusResponse>(
      "", [&](const sdk::kms::ListRequest& r) { return c.ListEnclaves(ctx, r); });
  if (!enclaves) return base::Fail(enclaves.error());
  for (const auto& e : *enclaves) {
    d.Names.insert(e.Name);
    d.Lines.push_back(fmt::format("enclave {} {} {}", e.Name, e.CreatedAt.FormatRFC3339(),
                                  e.CreatedBy.String()));
    auto keys = all<sdk::kms::KeyStatusResponse>(
        e.Name, [&](const sdk::kms::ListRequest& r) { return c.ListKeys(ctx, r); });
    if (!keys) return base::Fail(keys.error());
    std::vector<sdk::kms::MACRequest> macs;
    for (const auto& k : *keys) {
      d.Names.insert(e.Name + "/" + k.Name);
      d.Lines.push_back(fmt::format("key {}/{} v{} type {} {} {}", e.Name, k.Name, k.Version,
                                    static_cast<int>(k.Type), k.CreatedAt.FormatRFC3339(),
                                    k.CreatedBy.String()));
      // The listing gives only metadata; a MAC over the same message for each key lets a
      // difference in key material show in the dump.
      macs.push_back({.Name = k.Name, .Message = base::Bytes{'o', 's', 't', 'r', 'e', 'l'}});
    }
    // In batches, so that a large dump stays within the body limit.
    for (size_t at = 0; at < macs.size(); at += 256) {
      // The last batch takes what is left: 600 keys go out as 256, 256 and 88.
      std::span<const sdk::kms::MACRequest> part(macs.data() + at,
                                                 std::min<size_t>(256, macs.size() - at));
      auto got = c.MAC(ctx, e.Name, part);
      if (!got) return base::Fail(got.error());
      // Answers pair with requests by position. Each MAC byte becomes two hex digits, so 10 prints
      // as 0a.
      for (size_t j = 0; j < got->size(); ++j)
        d.Lines.push_back(fmt::format("mac {}/{} v{} {}", e.Name, part[j].Name, (*got)[j].Version,
                                      fmt::format("{:02x}", fmt::join((*got)[j].MAC, ""))));
    }
    auto policies = all<sdk::kms::PolicyStatusResponse>(
        e.Name, [&](const sdk::kms::ListRequest& r) { return c.ListPolicies(ctx, r); });
    if (!policies) return base::Fail(policies.error());
    for (const auto& p : *policies)
      d.Lines.push_back(fmt::format("policy {}/{} {} {}", e.Name, p.Name,
                                    p.CreatedAt.FormatRFC3339(), p.CreatedBy.String()));
    auto identities = all<sdk::kms::IdentityResponse>(
        e.Name, [&](const sdk::kms::ListRequest& r) { return c.ListIdentities(ctx, r); });
    if (!identities) return base::Fail(identities.error());
    for (const auto& id : *identities)
      d.Lines.push_back(fmt::format("identity {}/{} {} {} {}", e.Name, id.Identity.String(),
                                    static_cast<int>(id.Privilege), id.Policy,
                                    id.CreatedAt.FormatRFC3339()));
  }
  // Sorting makes the text independent of the order in which the node lists things.
  std::sort(d.Lines.begin(), d.Lines.end());
  return d;
}

}  // namespace ostrel::kms::clustertest
