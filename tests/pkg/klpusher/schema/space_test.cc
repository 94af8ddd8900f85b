// NewSpace and FetchFields: a space's format read from an instance (the
// scripted server answers the format evaluation like a server holding a few
// spaces).
#include "src/pkg/klpusher/schema/space.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connector/connection.h"
#include "connector/errors.h"
#include "connector/extensions.h"
#include "tests/support/bxp_test_server.h"
#include "tests/support/patient_dialer.h"

namespace gxr::klpusher::schema {
namespace {

using testsupport::BxpTestServer;
using Packer = ::msgpack::packer<::msgpack::sbuffer>;
using EntryFn = std::function<void(Packer&)>;

// kEval is the only request type the scripted server answers. kNoSuchSpace is the code of its
// reply for an unknown name, and MissingSpaceWrapsTheServerError checks for it again.
constexpr uint32_t kEval = 8;
constexpr uint32_t kNoSuchSpace = 36;

// One format entry {name, type[, is_nullable]}.
EntryFn Entry(std::string name, std::string type, std::optional<bool> nullable = std::nullopt) {
  // The lambda captures name, type and nullable by value, so it can be packed after Entry returns.
  // The map has three keys only when nullable is given, which lets a missing is_nullable be tested
  // apart from an explicit false.
  return [=](Packer& pk) {
    pk.pack_map(nullable ? 3 : 2);
    pk.pack(std::string("name"));
    pk.pack(name);
    pk.pack(std::string("type"));
    pk.pack(type);
    if (nullable) {
      pk.pack(std::string("is_nullable"));
      pk.pack(*nullable);
    }
  };
}

// The data of an evaluation answer: one result, the format.
std::string FormatAnswer(const std::vector<EntryFn>& entries) {
  // The answer is an outer array of one result, and that result is the array of entries. An outer
  // array of zero results is the AnswerWithoutRowsFails case.
  return testsupport::Pack([&](Packer& pk) {
    pk.pack_array(1);
    pk.pack_array(static_cast<uint32_t>(entries.size()));
    for (const EntryFn& e : entries) e(pk);
  });
}

class FetchFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel::RegisterExtensions();
    server_ = std::make_unique<BxpTestServer>();
    // Answers the format code like a server: the space is looked up by the
    // evaluation's first argument.
    server_->SetHandler(kEval, [this](testsupport::Session& s, const testsupport::Frame& f) {
      std::string name;
      // The name is read only when the argument list is exactly one string. Any other shape leaves
      // it empty, and the lookup then usually ends in the no-such-space reply.
      if (const ::msgpack::object* args = f.BodyKey(0x21);
          args != nullptr && args->type == ::msgpack::type::ARRAY && args->via.array.size == 1 &&
          args->via.array.ptr[0].type == ::msgpack::type::STR) {
        name = args->via.array.ptr[0].as<std::string>();
      }
      // The handler runs on the server's side while the test thread writes formats and reads the
      // records, so mu_ guards all three containers.
      std::lock_guard lock(mu_);
      exprs_.push_back(f.BodyStr(0x27).value_or(""));
      names_.push_back(name);
      auto it = formats_.find(name);
      if (it == formats_.end()) {
        s.ReplyError(f.sync, kNoSuchSpace, "Space '" + name + "' does not exist", false);
      } else {
        s.ReplyData(f.sync, it->second);
      }
    });
    ASSERT_TRUE(server_->Start().ok());
    korvel::Opts opts;
    opts.User = "test";
    opts.Pass = "test-secret";
    opts.SkipSchema = true;
    opts.Dialer = std::make_shared<testsupport::PatientDialer>();
    auto conn = korvel::Connection::Connect(server_->Address(), opts);
    ASSERT_TRUE(conn.ok()) << conn.error().ToString();
    // The connection is held as shared, because each Fetch hands conn_ to FetchFields.
    conn_ = std::shared_ptr<korvel::Connection>(std::move(*conn));
  }

  void TearDown() override {
    // The connection is dropped before the server it talks to.
    conn_.reset();
    server_.reset();
  }

  // A later call under the same name replaces the stored answer; MalformedEntriesFail relies on
  // this in each pass of its loop.
  void SetFormat(const std::string& name, std::string data) {
    std::lock_guard lock(mu_);
    formats_[name] = std::move(data);
  }

  // The id is always 512, and the fields come only from the FetchFields option.
  Result<Space> Fetch(const std::string& name) { return NewSpace(name, 512, {FetchFields(conn_)}); }

  std::mutex mu_;
  std::map<std::string, std::string> formats_;  // guarded by mu_
  std::vector<std::string> exprs_;              // guarded by mu_
  std::vector<std::string> names_;              // guarded by mu_
  std::unique_ptr<BxpTestServer> server_;
  std::shared_ptr<korvel::Connection> conn_;
};

TEST_F(FetchFieldsTest, ReadsFieldsWithPositionsAndNullability) {
  SetFormat("users", FormatAnswer({Entry("id", "unsigned", false), Entry("name", "string"),
                                   Entry("score", "number", true)}));
  auto space = Fetch("users");
  ASSERT_TRUE(space.ok()) << space.error().ToString();
  EXPECT_EQ(space->Name, "users");
  EXPECT_EQ(space->Id, 512u);
  ASSERT_TRUE(space->Fields.has_value());
  // A field's position is its index in the answer. A missing is_nullable gives true, while an
  // explicit false is kept.
  const std::map<std::string, Field> want = {
      {"id", Field{"id", "unsigned", false, 0}},
      {"name", Field{"name", "string", true, 1}},  // no is_nullable: nullable
      {"score", Field{"score", "number", true, 2}},
  };
  EXPECT_EQ(*space->Fields, want);
}

TEST_F(FetchFieldsTest, EmptyFormatGivesEmptyFields) {
  SetFormat("bare", FormatAnswer({}));
  auto space = Fetch("bare");
  ASSERT_TRUE(space.ok()) << space.error().ToString();
  ASSERT_TRUE(space->Fields.has_value());
  EXPECT_TRUE(space->Fields->empty());
}

TEST_F(FetchFieldsTest, LaterEntryOfTheSameNameReplacesTheEarlier) {
  SetFormat("dup", FormatAnswer({Entry("a", "unsigned"), Entry("b", "string"), Entry("a", "map", false)}));
  auto space = Fetch("dup");
  ASSERT_TRUE(space.ok()) << space.error().ToString();
  ASSERT_EQ(space->Fields->size(), 2u);
  // The later "a" wins with its own type, its nullability and its index 2. A size of 2 shows that
  // no third key was left behind.
  EXPECT_EQ(space->Fields->at("a"), (Field{"a", "map", false, 2}));
}

// The name travels only as the evaluation's argument: a name that would
// change the code if it were spliced in arrives verbatim and the code text
// is the fixed one.
TEST_F(FetchFieldsTest, NameIsPassedAsArgumentOnly) {
  // The name holds quotes and text that reads like code. The test checks that it reaches the
  // server unchanged as the argument.
  const std::string hostile = "x\"] os.exit(1) --[[ ' ..";
  SetFormat(hostile, FormatAnswer({Entry("id", "unsigned")}));
  SetFormat("plain", FormatAnswer({Entry("id", "unsigned")}));
  ASSERT_TRUE(Fetch(hostile).ok());
  ASSERT_TRUE(Fetch("plain").ok());
  std::lock_guard lock(mu_);
  ASSERT_EQ(names_, (std::vector<std::string>{hostile, "plain"}));
  ASSERT_EQ(exprs_.size(), 2u);
  // Both requests carry the same code text, so the text does not vary with the space name.
  EXPECT_EQ(exprs_[0], kSpaceFormatCode);
  EXPECT_EQ(exprs_[1], kSpaceFormatCode);
}

TEST_F(FetchFieldsTest, MissingSpaceWrapsTheServerError) {
  auto space = Fetch("nope");
  ASSERT_FALSE(space.ok());
  // The server's message is prefixed by "conn.Eval(): " and followed by its code in parentheses.
  // As<korvel::Error> still recovers the server's error from inside the wrap.
  EXPECT_EQ(space.error().ToString(), "conn.Eval(): Space 'nope' does not exist (0x24)");
  const korvel::Error* se = space.error().As<korvel::Error>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, kNoSuchSpace);
}

TEST_F(FetchFieldsTest, MalformedEntriesFail) {
  struct Case {
    const char* what;
    EntryFn entry;
    const char* want;
  };
  // Each case breaks exactly one rule of an entry. The expected text is only a prefix of the
  // error.
  const std::vector<Case> cases = {
      {"not a map", [](Packer& pk) { pk.pack(std::string("id")); },
       "can't convert schema format to map"},
      {"name not text",
       [](Packer& pk) {
         pk.pack_map(2);
         pk.pack(std::string("name"));
         pk.pack(7);
         pk.pack(std::string("type"));
         pk.pack(std::string("unsigned"));
       },
       "can't get 'name' from field"},
      {"no type",
       [](Packer& pk) {
         pk.pack_map(1);
         pk.pack(std::string("name"));
         pk.pack(std::string("id"));
       },
       "can't get 'type' from field"},
      {"is_nullable text",
       [](Packer& pk) {
         pk.pack_map(3);
         pk.pack(std::string("name"));
         pk.pack(std::string("id"));
         pk.pack(std::string("type"));
         pk.pack(std::string("unsigned"));
         pk.pack(std::string("is_nullable"));
         pk.pack(std::string("false"));
       },
       "can't convert is_nullable to bool"},
  };
  for (const Case& c : cases) {
    // A good entry first: the failure of the second one still fails the whole.
    SetFormat("bad", FormatAnswer({Entry("ok", "unsigned"), c.entry}));
    auto space = Fetch("bad");
    ASSERT_FALSE(space.ok()) << c.what;
    // rfind(want, 0) == 0 is a starts-with test, so any text after the expected message is
    // allowed.
    EXPECT_EQ(space.error().ToString().rfind(c.want, 0), 0u) << c.what << ": " << space.error().ToString();
  }
}

TEST_F(FetchFieldsTest, NilIsNullableMeansNullable) {
  // An is_nullable given as nil counts as nullable, just like a missing key.
  SetFormat("nil", testsupport::Pack([](Packer& pk) {
              pk.pack_array(1);
              pk.pack_array(1);
              pk.pack_map(3);
              pk.pack(std::string("name"));
              pk.pack(std::string("id"));
              pk.pack(std::string("type"));
              pk.pack(std::string("unsigned"));
              pk.pack(std::string("is_nullable"));
              pk.pack_nil();
            }));
  auto space = Fetch("nil");
  ASSERT_TRUE(space.ok()) << space.error().ToString();
  EXPECT_TRUE(space->Fields->at("id").IsNullable);
}

// An answer without any row has no format: an error, not an empty space.
TEST_F(FetchFieldsTest, AnswerWithoutRowsFails) {
  SetFormat("norows", testsupport::Pack([](Packer& pk) { pk.pack_array(0); }));
  auto space = Fetch("norows");
  ASSERT_FALSE(space.ok());
  EXPECT_EQ(space.error().ToString(), "conn.Eval(): empty response");
}

TEST_F(FetchFieldsTest, NoConnectionFails) {
  // A null connection still fails with the same "conn.Eval(): " prefix. Only that prefix is
  // checked.
  auto space = NewSpace("users", 512, {FetchFields(nullptr)});
  ASSERT_FALSE(space.ok());
  EXPECT_EQ(space.error().ToString().rfind("conn.Eval(): ", 0), 0u);
}

TEST(NewSpaceTest, AppliesOptionsInOrderAndStopsAtTheFirstError) {
  std::vector<int> ran;
  auto set_fields = [&](Space& s) -> Status {
    ran.push_back(1);
    s.Fields = std::map<std::string, Field>{{"a", Field{"a", "any", true, 0}}};
    return OkStatus();
  };
  auto fail = [&](Space& s) -> Status {
    ran.push_back(2);
    EXPECT_TRUE(s.Fields.has_value());  // the earlier option ran first
    return Error(Code::kInternal, "option failed");
  };
  auto never = [&](Space&) -> Status {
    ran.push_back(3);
    return OkStatus();
  };
  // The options run in list order on one Space. The first error is returned as it is, and the
  // options after it do not run.
  auto space = NewSpace("s", 600, {set_fields, fail, never});
  ASSERT_FALSE(space.ok());
  EXPECT_EQ(space.error().ToString(), "option failed");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // With no options, Fields stays empty of any value, unlike an empty format, which gives an empty
  // map.
  auto plain = NewSpace("s", 600);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, (Space{"s", 600, std::nullopt}));
}

}  // namespace
}  // namespace gxr::klpusher::schema
