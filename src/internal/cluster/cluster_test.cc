/*
 * Tests the membership map, its message form and the definition file. The first two tests work in
 * memory on clusters built by clusterOf; the others use the ClusterFile fixture and compare the
 * raw file text with what the reading and writing functions return. Clashing addresses are made
 * from loopback forms such as localhost and ::1, which differ as text but must count as one
 * member.
 */
#include "internal/cluster/cluster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/os_error.h"

namespace ostrel::internal::cluster {
namespace {

namespace fs = std::filesystem;

// The constructor stores the map as given, so a test can build a cluster with Equal addresses,
// which Add would refuse to create.
Cluster clusterOf(std::initializer_list<std::pair<const NodeID, Addr>> nodes) {
  return Cluster(Cluster::Map(nodes));
}

TEST(Cluster, Add) {
  Addr a("10.0.0.1", "7373"), b("10.0.0.2", "7373"), c("10.0.0.3", "7373");
  // The search starts at 0, not after the highest ID: {0, 2} yields 1, {0, 1} yields 2 and {1, 2}
  // yields 0.
  Cluster gap = clusterOf({{0, a}, {2, c}});
  EXPECT_EQ(gap.Add(b), std::make_pair(NodeID{1}, true));
  Cluster full = clusterOf({{0, a}, {1, b}});
  EXPECT_EQ(full.Add(c), std::make_pair(NodeID{2}, true));
  Cluster shifted = clusterOf({{1, a}, {2, b}});
  EXPECT_EQ(shifted.Add(c), std::make_pair(NodeID{0}, true));
  Cluster empty;
  EXPECT_EQ(empty.Add(a), std::make_pair(NodeID{0}, true));

  // An Equal address (loopback rule included) is that member and no change.
  Cluster local = clusterOf({{0, a}, {3, Addr("localhost", "7373")}});
  EXPECT_EQ(local.Add(Addr("::1", "7373")), std::make_pair(NodeID{3}, false));
  EXPECT_EQ(local.size(), 2u);
  // Any loopback host matches localhost, but the port must match too, so 7374 finds nothing.
  EXPECT_EQ(local.Lookup(Addr("127.0.0.9", "7373")), NodeID{3});
  EXPECT_EQ(local.Lookup(Addr("127.0.0.9", "7374")), std::nullopt);

  // The copy has its own map: removing 3, and the absent 42, leaves both members in local.
  Cluster copy = local.Clone();
  copy.Remove(3);
  copy.Remove(42);
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(local.size(), 2u);
  ASSERT_NE(local.Get(3), nullptr);
  EXPECT_EQ(local.Get(3)->Host(), "localhost");
  EXPECT_EQ(local.Get(1), nullptr);
}

TEST(Cluster, MessageRefusesEqualAddresses) {
  pellmor::kms::Cluster msg;
  Cluster dup = clusterOf({{0, Addr("localhost", "7373")}, {1, Addr("127.0.0.1", "7373")}});
  base::Error err = dup.MarshalPB(msg);
  ASSERT_TRUE(err);
  // MarshalPB meets the clash when its outer loop is at ID 1, so 1 comes first and the address
  // shown is the one stored under 1.
  EXPECT_EQ(err.Message(), "cluster: IDs '1' and '0' refer to the same address '127.0.0.1:7373'");

  (*msg.mutable_nodes())[0] = "localhost:7373";
  (*msg.mutable_nodes())[5] = "[::1]:7373";
  Cluster keep = clusterOf({{9, Addr("h", "1")}});
  err = keep.UnmarshalPB(msg);
  ASSERT_TRUE(err);
  // ID 0 is accepted first, so 5 is the ID that clashes and its address is the one printed.
  EXPECT_EQ(err.Message(), "cluster: IDs '5' and '0' refer to the same address '[::1]:7373'");
  ASSERT_EQ(keep.size(), 1u);  // unchanged on failure
  EXPECT_NE(keep.Get(9), nullptr);

  (*msg.mutable_nodes())[5] = "http://x:1";
  err = keep.UnmarshalPB(msg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cluster: invalid addr: address http://x:1: too many colons in address");

  (*msg.mutable_nodes())[5] = "[::1]:7374";
  // The port now differs from that of ID 0, so both are kept. The size of 2 also shows that the
  // old member 9 is gone: the result replaces the map and is not merged into it.
  ASSERT_FALSE(keep.UnmarshalPB(msg));
  EXPECT_EQ(keep.size(), 2u);
  ASSERT_NE(keep.Get(5), nullptr);
  EXPECT_EQ(keep.Get(5)->Host(), "::1");
  pellmor::kms::Cluster out;
  ASSERT_FALSE(keep.MarshalPB(out));
  // Host() is the bare ::1; String() puts back the brackets that set the host apart from the port.
  EXPECT_EQ(out.nodes().at(5), "[::1]:7374");
}

// Gives each test a fresh directory, removed afterwards with all it holds. path_ names a file that
// does not exist until the test creates it.
class ClusterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cluster-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir_ can be
    // set only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "cluster.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the test goes on.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(ClusterFile, TwoNodesByteExact) {
  // Listed out of order here; the file must still start with ID 0.
  Cluster c = clusterOf({{1, Addr("::1", "7374")}, {0, Addr("10.1.2.3", "7373")}});
  ASSERT_FALSE(WriteCluster(path_, c));
  EXPECT_EQ(read(),
            "{\n"
            "    \"nodes\": {\n"
            "        \"0\": \"10.1.2.3:7373\",\n"
            "        \"1\": \"[::1]:7374\"\n"
            "    }\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Checks that no bit outside 0640 is set. The umask may clear some of the allowed bits, so 0640
  // and 0600 pass while 0644 fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
  auto back = ReadCluster(path_);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->Get(0)->String(), "10.1.2.3:7373");
  EXPECT_EQ(back->Get(1)->String(), "[::1]:7374");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(ClusterFile, IDsInNumericOrder) {
  // As text, "10" would sort before "2" and "9", so these IDs tell numeric order from string
  // order.
  Cluster c = clusterOf({{10, Addr("a", "1")}, {9, Addr("b", "1")}, {2, Addr("c", "1")}});
  ASSERT_FALSE(WriteCluster(path_, c));
  std::string text = read();
  EXPECT_LT(text.find("\"2\""), text.find("\"9\""));
  EXPECT_LT(text.find("\"9\""), text.find("\"10\""));
}

TEST_F(ClusterFile, ReadForms) {
  struct Case {
    std::string text;
    size_t nodes;     // members when read, or
    std::string err;  // the error's start
  };
  // The accepted forms come first, then those the JSON decoder refuses, then those UnmarshalPB
  // refuses. The key 4294967296 is 2^32, one more than a uint32_t can hold.
  const Case cases[] = {
      {R"({"Nodes":{"3":"h:1"}})", 1, ""},
      {R"({"nodes":{}})", 0, ""},
      {"{}", 0, ""},
      {" \n{ \"nodes\" :\t{ \"0\" : \"a:1\" , \"1\":\"b:1\" } }\n", 2, ""},
      {R"({"nodes":{"0":"a:1"},"extra":1})", 0, "protobuf: invalid JSON for pellmor.kms.Cluster"},
      {R"({"nodes":{"x":"a:1"}})", 0, "protobuf: invalid JSON"},
      {R"({"nodes":{"-1":"a:1"}})", 0, "protobuf: invalid JSON"},
      {R"({"nodes":{"4294967296":"a:1"}})", 0, "protobuf: invalid JSON"},
      {R"({"nodes":{"0":7373}})", 0, "protobuf: invalid JSON"},
      {R"({"nodes":{"0":"a:1")", 0, "protobuf: invalid JSON"},
      {"", 0, "protobuf: invalid JSON"},
      {R"({"nodes":{"0":"a"}})", 0, "cluster: invalid addr: address a: missing port in address"},
      {R"({"nodes":{"0":"localhost:7373","1":"127.0.0.1:7373"}})", 0,
       "cluster: IDs '1' and '0' refer to the same address '127.0.0.1:7373'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    auto got = ReadCluster(path_);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->size(), c.nodes);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start is compared, so details that follow the expected text do not matter.
      EXPECT_EQ(got.error().Message().substr(0, c.err.size()), c.err) << got.error().Message();
    }
  }
  fs::remove(path_);
  auto missing = ReadCluster(path_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST_F(ClusterFile, WriteRefusesEqualAddresses) {
  // The content need not be a valid definition: WriteCluster fails in MarshalPB, before it touches
  // the file.
  write("previous");
  Cluster dup = clusterOf({{0, Addr("localhost", "1")}, {1, Addr("::1", "1")}});
  EXPECT_TRUE(WriteCluster(path_, dup));
  EXPECT_EQ(read(), "previous");
}

TEST_F(ClusterFile, Init) {
  // No file: {0: own address}.
  auto c = Init(path_, "10.0.0.1", "7373");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ(c->Get(0)->String(), "10.0.0.1:7373");
  EXPECT_EQ(ReadCluster(path_)->Get(0)->String(), "10.0.0.1:7373");

  // Listed: the file as it is.
  write(R"({"nodes":{"4":"10.0.0.2:7373","7":"10.0.0.1:7373"}})");
  c = Init(path_, "10.0.0.1", "7373");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->size(), 2u);
  // WriteCluster would print this with line breaks and indentation, so the compact text proves
  // that the file was not rewritten.
  EXPECT_EQ(read(), R"({"nodes":{"4":"10.0.0.2:7373","7":"10.0.0.1:7373"}})");

  // One other address: taken over.
  write(R"({"nodes":{"3":"10.9.9.9:7373"}})");
  c = Init(path_, "10.0.0.1", "7373");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ(c->Get(0)->String(), "10.0.0.1:7373");
  EXPECT_EQ(ReadCluster(path_)->Get(0)->String(), "10.0.0.1:7373");

  // Two other addresses: refused, file untouched.
  const std::string two = R"({"nodes":{"0":"10.0.0.2:7373","1":"10.0.0.3:7373"}})";
  write(two);
  c = Init(path_, "10.0.0.1", "7373");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(),
            "server 10.0.0.1:7373 not part of cluster [10.0.0.2:7373 10.0.0.3:7373]");
  EXPECT_EQ(read(), two);

  // A malformed file is returned and left alone.
  write("{\"nodes\":");
  c = Init(path_, "10.0.0.1", "7373");
  ASSERT_FALSE(c.has_value());
  // A parse error is not absence, so Init returns it before any write.
  EXPECT_EQ(read(), "{\"nodes\":");
}

TEST_F(ClusterFile, InitWriteFailureLeavesFile) {
  // A directory in the way of the temporary file fails every write.
  fs::create_directories(path_ + ".tmp/x");
  auto c = Init(path_, "10.0.0.1", "7373");
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(fs::exists(path_));

  // The first call failed while creating the file; this one takes the branch that replaces a
  // single other member, and the failed write must keep the old text.
  const std::string other = R"({"nodes":{"3":"10.9.9.9:7373"}})";
  write(other);
  c = Init(path_, "10.0.0.1", "7373");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(read(), other);
}

}  // namespace
}  // namespace ostrel::internal::cluster
