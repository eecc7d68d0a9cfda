/*
 * Checks how a socket configuration becomes an access policy and how that policy then admits or
 * refuses a peer. Peers are built by hand, so no connection is needed. Names do go through the
 * machine's account database, so the tests need a user and a group called root, both with id 0.
 */
#include "server/peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brimfetch::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Leaves trusted false, so Admitted has to decide by the ids and groups alone.
Peer Stranger(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  Peer p;
  p.uid = uid;
  p.gid = gid;
  p.groups = std::move(groups);
  return p;
}

TEST(AccessPolicy, DefaultsFollowWhereTheConfigurationLives) {
  config::SocketConfig user;
  auto policy = AccessPolicyOf(user);
  ASSERT_TRUE(policy.has_value());
  EXPECT_FALSE(policy->everyone);
  EXPECT_THAT(policy->users, IsEmpty());
  EXPECT_THAT(policy->groups, IsEmpty());

  config::SocketConfig system;
  system.System = true;
  policy = AccessPolicyOf(system);
  ASSERT_TRUE(policy.has_value());
  EXPECT_TRUE(policy->everyone);

  // An allow list replaces the system-wide default too.
  system.AllowSet = true;
  // "root" is looked up, while "1234" and "77" are taken as ids without a lookup, so they need not
  // exist here. The results keep the order of the list.
  system.Allow.Users = {"root", "1234"};
  system.Allow.Groups = {"root", "77"};
  policy = AccessPolicyOf(system);
  ASSERT_TRUE(policy.has_value()) << policy.error().Text();
  EXPECT_FALSE(policy->everyone);
  EXPECT_THAT(policy->users, ElementsAre(0u, 1234u));
  EXPECT_THAT(policy->groups, ElementsAre(0u, 77u));
}

TEST(AccessPolicy, NamesThatAreNoAccountFailTheStart) {
  struct Row {
    std::vector<std::string> users, groups;
    std::string error;
  } rows[] = {
      {{"no-such-user-here"}, {}, "socket.allow: no user \"no-such-user-here\""},
      {{}, {"no-such-group-here"}, "socket.allow: no group \"no-such-group-here\""},
      // (uid_t)-1 is no account: it is read as a name, and no account has it.
      {{"4294967295"}, {}, "socket.allow: no user \"4294967295\""},
  };
  for (const Row& r : rows) {
    config::SocketConfig s;
    s.AllowSet = true;
    s.Allow.Users = r.users;
    s.Allow.Groups = r.groups;
    auto policy = AccessPolicyOf(s);
    // Stops the test here on success, since error() below is valid only for a failed result.
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error().Text(), r.error);
  }
}

TEST(AccessPolicy, AdmitsTrustedPeersListedUsersAndGroupMembers) {
  AccessPolicy policy;
  policy.users = {1001};
  policy.groups = {50};
  // Neither id 0 is in the policy, so only the flag set next can admit this peer.
  Peer trusted = Stranger(0, 0);
  trusted.trusted = true;
  struct Row {
    std::string name;
    Peer peer;
    bool admitted;
  } rows[] = {
      {"own account or root", trusted, true},
      {"listed user", Stranger(1001, 1001), true},
      {"primary group", Stranger(1002, 50), true},
      {"supplementary group", Stranger(1003, 1003, {7, 50}), true},
      {"anyone else", Stranger(1004, 1004, {7}), false},
      {"unknown peer", Peer{}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Admitted(policy, r.peer), r.admitted);
  }
  // The same account was refused as "anyone else" above; everyone alone lets it in.
  EXPECT_TRUE(Admitted(AccessPolicy{true, {}, {}}, Stranger(1004, 1004)));
  EXPECT_FALSE(Admitted(AccessPolicy{}, Stranger(1001, 1001)));
}

}  // namespace
}  // namespace brimfetch::server
