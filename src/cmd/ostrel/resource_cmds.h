// Handlers of the cluster, HSM-entry and enclave resource commands, and the
// listers of their flags.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "cmd/ostrel/flag/flag_set.h"

namespace ostrel::cmd {

using flagLister = std::function<void(const flag::Flag&)>;

// Every handler in this header has the same shape as pprof and notBuilt: the command's name and
// its arguments, with nothing returned. An outcome therefore has to be reported by the handler
// itself, as those two do through the exit status. args is a view, so its strings must outlive the
// call.
void add(const std::string& name, std::span<const std::string> args);
void rm(const std::string& name, std::span<const std::string> args);
void edit(const std::string& name, std::span<const std::string> args);
void stat(const std::string& name, std::span<const std::string> args);
void restart(const std::string& name, std::span<const std::string> args);
void addHSM(const std::string& name, std::span<const std::string> args);
void rmHSM(const std::string& name, std::span<const std::string> args);
void lsHSMs(const std::string& name, std::span<const std::string> args);
// A lister passes flags to fn, as listPprofFlags does. Where a comment names several commands,
// they share that lister, so a change to its flags shows for all of them.
void listAddFlags(const flagLister& fn);  // add, rm, restart, rm-hsm, ls-hsm
void listStatFlags(const flagLister& fn);
void listEditFlags(const flagLister& fn);
void listAddHSMFlags(const flagLister& fn);

// Commands that change enclaves and what they hold. Their flags are spread over the five listers
// that follow them.
void addEnclave(const std::string& name, std::span<const std::string> args);
void rmEnclave(const std::string& name, std::span<const std::string> args);
void addKey(const std::string& name, std::span<const std::string> args);
void rmKey(const std::string& name, std::span<const std::string> args);
void addPolicy(const std::string& name, std::span<const std::string> args);
void rmPolicy(const std::string& name, std::span<const std::string> args);
void setPolicy(const std::string& name, std::span<const std::string> args);
void addIdentity(const std::string& name, std::span<const std::string> args);
void rmIdentity(const std::string& name, std::span<const std::string> args);
void listClusterWriteFlags(const flagLister& fn);  // add-enclave, rm-enclave
void listEnclaveWriteFlags(const flagLister& fn);  // add-policy, rm-policy, set-policy, rm-identity
void listAddKeyFlags(const flagLister& fn);
// rm-key has a lister of its own, unlike rm-policy and rm-identity, which share the one for
// enclave writes.
void listRmKeyFlags(const flagLister& fn);
void listAddIdentityFlags(const flagLister& fn);

// Commands that read: get, stat and ls.
void getPolicy(const std::string& name, std::span<const std::string> args);
void getIdentity(const std::string& name, std::span<const std::string> args);
void statEnclave(const std::string& name, std::span<const std::string> args);
void statKey(const std::string& name, std::span<const std::string> args);
void statPolicy(const std::string& name, std::span<const std::string> args);
void lsEnclaves(const std::string& name, std::span<const std::string> args);
void lsKeys(const std::string& name, std::span<const std::string> args);
void lsPolicies(const std::string& name, std::span<const std::string> args);
void lsIdentities(const std::string& name, std::span<const std::string> args);
// stat-policy is listed with the get commands, while stat-enclave and stat-key each have their own
// lister.
void listGetFlags(const flagLister& fn);  // get-policy, get-identity, stat-policy
void listStatEnclaveFlags(const flagLister& fn);
void listStatKeyFlags(const flagLister& fn);
void listLsEnclaveFlags(const flagLister& fn);
// Listing inside an enclave is kept apart from listing the enclaves themselves, which the lister
// above covers.
void listLsInEnclaveFlags(const flagLister& fn);  // ls-key, ls-policy, ls-identity

}  // namespace ostrel::cmd
