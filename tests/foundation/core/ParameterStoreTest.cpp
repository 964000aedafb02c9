/*
 * Checks the process-wide parameter store, where "key=value" texts are imported or typed values
 * are set, then read back through Get with a requested ParameterType. Get converts the stored text
 * to that type. In these tests Get returns true whenever the key exists, even when conversion
 * fails, and a failed conversion leaves the caller's value as it was. GetConfigString yields the
 * stored text form. The fixture resets the global store around every test, so imported keys never
 * carry over between tests.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "foundation/core/AppEnvironment.h"
#include "foundation/core/Duration.h"
#include "foundation/core/ParameterStore.h"
#include "tests/support/CommaDecimalLocale.h"

using namespace Vel;

namespace {

class ParameterStoreTest : public ::testing::Test {
protected:
    // Assigning a default-constructed store empties the global one. Doing it in both SetUp and
    // TearDown keeps each test independent of whatever earlier tests or other suites left behind.
    void SetUp() override { GetParameterStore() = ParameterStore(); }
    void TearDown() override { GetParameterStore() = ParameterStore(); }
};

}  // namespace

// Imports well-formed, bare, repeated and oddly cased assignments. Each expectation below pins
// down one parsing rule of ImportParameters.
TEST_F(ParameterStoreTest, ImportedAssignmentsReadBackByType) {
    ImportParameters({"host.index=abc", "flag.bare", "flag.one=1", "flag.true=true", "flag.yes=yes", "a=b=c",
                      "web.update.url=", "twice=1", "twice=2", "Web.Update.List=x"});
    auto& store = GetParameterStore();

    std::int32_t index = 0;
    // Get returns true because the key exists, but "abc" cannot become an Int, so index keeps its
    // 0.
    EXPECT_TRUE(store.Get("host.index", ParameterType::Int, index));
    EXPECT_EQ(index, 0);  // unconvertible: the default stays

    // A bare key with no '=' reads as true, as do "1" and "true".
    for (const char* key : {"flag.bare", "flag.one", "flag.true"}) {
        bool value = false;
        EXPECT_TRUE(store.Get(key, ParameterType::Bool, value)) << key;
        EXPECT_TRUE(value) << key;
    }
    bool yes = false;
    EXPECT_TRUE(store.Get("flag.yes", ParameterType::Bool, yes));
    // "yes" is not one of the true forms, so it converts to false rather than keeping the default.
    EXPECT_FALSE(yes);

    // Only the first '=' splits key from value, so "a=b=c" stores "b=c".
    EXPECT_EQ(GetConfigString("a", "-"), "b=c");
    // An empty value after '=' is stored as the empty string, not treated as missing.
    EXPECT_EQ(GetConfigString("web.update.url", "default"), "");
    // A repeated key keeps its last assignment.
    EXPECT_EQ(GetConfigString("twice", "-"), "2");
    EXPECT_EQ(GetConfigString("web.update.list", "default"), "default");  // keys are case-sensitive
}

// Stored text converts to a number despite surrounding blanks. Trailing characters, a minus sign
// for an unsigned target, values above 2^32-1 and empty text all fail, and a failure keeps the
// preset 7.
TEST_F(ParameterStoreTest, NumbersIgnoreBlanksButNotTrailingText) {
    auto& store = GetParameterStore();
    struct Case {
        const char* text;
        bool converts;
        std::uint32_t value;
    } cases[] = {{"42", true, 42}, {" 42 ", true, 42},       {"42x", false, 7},
                 {"-1", false, 7}, {"4294967296", false, 7}, {"", false, 7}};
    for (const auto& c : cases) {
        // Storing the value as String makes the UInt read below go through the text parser.
        store.Set("n", ParameterType::String, std::string(c.text));
        std::uint32_t value = 7;
        EXPECT_TRUE(store.Get("n", ParameterType::UInt, value));
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
    std::uint32_t missing = 9;
    // A key that was never set makes Get return false, and the default 9 survives.
    EXPECT_FALSE(store.Get("absent.key", ParameterType::UInt, missing));
    EXPECT_EQ(missing, 9u);
}

// At most one '+' or '-' may stand directly before the digits. Doubled or mixed signs, a lone
// sign, a blank after the sign, hex, inf and nan all keep the preset 77.
TEST_F(ParameterStoreTest, NumbersTakeOneSignThenDigits) {
    auto& store = GetParameterStore();
    // A table entry equal to these untouched defaults means that conversion failed.
    constexpr std::int32_t kI = 77;
    constexpr std::uint32_t kU = 77;
    constexpr float kF = 77;
    struct Case {
        const char* text;
        std::int32_t i;
        std::uint32_t u;
        float f;
    } cases[] = {
        {"+5", 5, 5, 5},         {"-5", -5, kU, -5},    {" +5 ", 5, 5, 5},   {"-0", 0, 0, 0},
        {"+-5", kI, kU, kF},     {"-+5", kI, kU, kF},   {"++5", kI, kU, kF}, {"--5", kI, kU, kF},
        {"+ 5", kI, kU, kF},     {"+", kI, kU, kF},     {"-", kI, kU, kF},   {"+.5", kI, kU, 0.5f},
        {"-1.5e1", kI, kU, -15}, {"+-1.5", kI, kU, kF}, {"inf", kI, kU, kF}, {"-nan", kI, kU, kF},
        {"1.", kI, kU, 1},       {"0x10", kI, kU, kF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        store.Set("n", ParameterType::String, std::string(c.text));
        std::int32_t i = kI;
        std::uint32_t u = kU;
        std::uint64_t u64 = kU;
        float f = kF;
        // The same text is read as four types. For example, "-5" converts for Int and Float but
        // not for the unsigned types, while "-1.5e1", "+.5" and "1." convert only for Float.
        EXPECT_TRUE(store.Get("n", ParameterType::Int, i));
        EXPECT_TRUE(store.Get("n", ParameterType::UInt, u));
        EXPECT_TRUE(store.Get("n", ParameterType::UInt64, u64));
        EXPECT_TRUE(store.Get("n", ParameterType::Float, f));
        EXPECT_EQ(i, c.i);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(u64, c.u);
        EXPECT_EQ(f, c.f);
    }
    // Bool follows its own sign rule: "+1" is true, "+0" and "-0" are false, and the mixed-sign
    // "+-0" and "-+0" come out true.
    for (const auto& [text, value] :
         {std::pair{"+1", true}, {"+0", false}, {"-0", false}, {"+-0", true}, {"-+0", true}}) {
        store.Set("b", ParameterType::String, std::string(text));
        bool b = true;
        EXPECT_TRUE(store.Get("b", ParameterType::Bool, b));
        EXPECT_EQ(b, value) << text;
    }
}

// Durations set as values are stored in a text form with a sign, an optional day count and
// hh:mm:ss.mmm. The imported texts check which other forms the parser accepts.
TEST_F(ParameterStoreTest, DurationsUseTheStreamForm) {
    auto& store = GetParameterStore();
    store.Set("t.neg", ParameterType::Duration, VelDuration(-90, VelTimePrecision::Second));
    store.Set("t.day", ParameterType::Duration, VelDuration(25, VelTimePrecision::Hour));
    // Minus 90 seconds is written as -00:01:30.000, and 25 hours splits into one day and one hour.
    EXPECT_EQ(GetConfigString("t.neg", ""), "-00:01:30.000");
    EXPECT_EQ(GetConfigString("t.day", ""), "1d 01:00:00.000");
    // The imports cover a number with a unit, a bare number read as milliseconds, a trailing
    // blank, trailing text, a leading blank and a word.
    ImportParameters({"t.unit=1.5 h", "t.ms=250", "t.blank=5s ", "t.rest=5s x", "t.lead= 5s", "t.bad=soon"});
    struct Case {
        const char* key;
        VelDuration value;
    } cases[] = {
        {"t.neg", VelDuration(-90, VelTimePrecision::Second)},
        {"t.day", VelDuration(25, VelTimePrecision::Hour)},
        {"t.unit", VelDuration(90, VelTimePrecision::Minute)},
        {"t.ms", VelDuration(250, VelTimePrecision::Millisecond)},
        {"t.blank", VelDuration(5, VelTimePrecision::Second)},
        {"t.rest", VelDuration(7, VelTimePrecision::Day)},
        {"t.lead", VelDuration(7, VelTimePrecision::Day)},
        {"t.bad", VelDuration(7, VelTimePrecision::Day)},
    };
    for (const auto& c : cases) {
        // Seven days is the sentinel. Entries that expect it are rejected texts: trailing text, a
        // leading blank and a word.
        VelDuration value(7, VelTimePrecision::Day);
        EXPECT_TRUE(store.Get(c.key, ParameterType::Duration, value)) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
    VelDuration missing(7, VelTimePrecision::Day);
    EXPECT_FALSE(store.Get("t.absent", ParameterType::Duration, missing));
    EXPECT_EQ(missing, VelDuration(7, VelTimePrecision::Day));
}

// Under a global locale with '.' grouping and ',' decimals, Set still writes '.' as the decimal
// point with no grouping, and Get reads only that form.
TEST_F(ParameterStoreTest, TextFormsIgnoreTheGlobalLocale) {
    Vel::Test::CommaDecimalLocale comma;
    // ASSERT proves the locale really took effect; otherwise every check below would pass
    // vacuously.
    ASSERT_EQ(Vel::Test::CommaDecimalLocale::StreamSample(), "1.234.567,5");
    auto& store = GetParameterStore();
    store.Set("f", ParameterType::Float, 1.5f);
    store.Set("u", ParameterType::UInt, std::uint32_t{1234567});
    store.Set("l", ParameterType::UIntList, std::vector<std::uint32_t>{1234567, 2});
    store.Set("d", ParameterType::Duration,
              VelDuration(1234, VelTimePrecision::Day) + VelDuration(1500, VelTimePrecision::Millisecond));
    EXPECT_EQ(GetConfigString("f", ""), "1.5");
    EXPECT_EQ(GetConfigString("u", ""), "1234567");
    EXPECT_EQ(GetConfigString("l", ""), "[1234567,2]");
    EXPECT_EQ(GetConfigString("d", ""), "1234d 00:00:01.500");

    // Locale-styled input is rejected. "2,5" keeps the float default, and "1.234" is read neither
    // as a grouped Int or UInt64 nor inside a list.
    ImportParameters({"f2=2.25", "grouped=1.234", "comma=2,5", "list=[1.234]", "dur=1.5 h"});
    float f = 0;
    EXPECT_TRUE(store.Get("f2", ParameterType::Float, f));
    EXPECT_EQ(f, 2.25f);
    f = 7;
    EXPECT_TRUE(store.Get("comma", ParameterType::Float, f));
    EXPECT_EQ(f, 7.0f);
    std::int32_t i = 7;
    EXPECT_TRUE(store.Get("grouped", ParameterType::Int, i));
    EXPECT_EQ(i, 7);
    std::uint64_t u64 = 7;
    EXPECT_TRUE(store.Get("grouped", ParameterType::UInt64, u64));
    EXPECT_EQ(u64, 7u);
    std::vector<std::uint32_t> list{7};
    EXPECT_TRUE(store.Get("list", ParameterType::UIntList, list));
    EXPECT_EQ(list, std::vector<std::uint32_t>{7});
    // The failed read left list at {7}, so this successful read must replace its contents, not
    // append to them.
    EXPECT_TRUE(store.Get("l", ParameterType::UIntList, list));
    EXPECT_EQ(list, (std::vector<std::uint32_t>{1234567, 2}));
    VelDuration d;
    EXPECT_TRUE(store.Get("dur", ParameterType::Duration, d));
    EXPECT_EQ(d, VelDuration(90, VelTimePrecision::Minute));
    EXPECT_TRUE(store.Get("d", ParameterType::Duration, d));
    EXPECT_EQ(d, VelDuration(1234, VelTimePrecision::Day) + VelDuration(1500, VelTimePrecision::Millisecond));

    std::ostringstream out;  // made under the comma locale
    WriteUIntList(out, {1234567});
    EXPECT_EQ(out.str(), "[1234567]");
    std::istringstream in("[1.234]");
    // The free list and integer helpers ignore the locale too: "[1.234]" fails and "1.234" parses
    // to 0.
    EXPECT_FALSE(ReadUIntList(in, list));
    EXPECT_EQ(ParseIntOrZero("1.234"), 0);
}

// Fallback trees are searched in the order they were added, and only for keys the store itself
// lacks. x.y comes from the first tree, x.z exists only in the second, and a later Set hides both.
TEST_F(ParameterStoreTest, FallbackTreesAreConsultedInOrder) {
    // The test uses a local store, so AddFallback leaves nothing in the global one.
    ParameterStore store;
    ParameterStore::Tree first, second;
    first.put("x.y", "1");
    second.put("x.y", "2");
    second.put("x.z", "3");
    store.AddFallback(first);
    store.AddFallback(second);
    std::string value;
    EXPECT_TRUE(store.Get("x.y", ParameterType::String, value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(store.Get("x.z", ParameterType::String, value));
    EXPECT_EQ(value, "3");
    // A value set as Int reads back as the String "5".
    store.Set("x.y", ParameterType::Int, std::int32_t{5});
    EXPECT_TRUE(store.Get("x.y", ParameterType::String, value));
    EXPECT_EQ(value, "5");
}

// ReadUIntList accepts a bracketed list separated by commas, blanks or both. On failure (no
// brackets or a non-number) it leaves the list at its prior {99}. WriteUIntList uses commas and no
// blanks.
TEST(UIntList, ReadsAndWritesTheBracketForm) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"[ 4 , 5 6 ]", true, {4, 5, 6}}, {"[1,2,3]", true, {1, 2, 3}}, {"[]", true, {}}, {"4,5", false, {99}},
        {"[4,x]", false, {99}},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        std::vector<std::uint32_t> list{99};
        // ReadUIntList returns the stream, whose truth value reports success.
        const bool ok = static_cast<bool>(ReadUIntList(in, list));
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(list, c.expected) << c.text;
    }
    std::ostringstream out;
    WriteUIntList(out, {1, 2, 3});
    // An empty vector still writes its brackets, and nothing separates consecutive lists.
    WriteUIntList(out, {});
    EXPECT_EQ(out.str(), "[1,2,3][]");
}

// These helpers accept only whole text with at most one sign: any blank, doubled sign or word
// yields 0 or false. The int parser gives 0 for values outside 32 bits where the 64-bit one keeps
// them. The bool parser is true only for texts whose value is 1, such as "01" or "+1".
TEST(ParameterStoreHelpers, WholeTextParsersAndNullText) {
    struct Case {
        const char* text;
        int i;
        std::int64_t i64;
        bool b;
    } cases[] = {
        {"12", 12, 12, false},
        {"+5", 5, 5, false},
        {"-5", -5, -5, false},
        {"1", 1, 1, true},
        {"+1", 1, 1, true},
        {"01", 1, 1, true},
        {"0", 0, 0, false},
        {"-1", -1, -1, false},
        {"+-5", 0, 0, false},
        {"-+5", 0, 0, false},
        {"++1", 0, 0, false},
        {"+", 0, 0, false},
        {"12 ", 0, 0, false},
        {" 1", 0, 0, false},
        {"", 0, 0, false},
        {"true", 0, 0, false},
        {"-9000000000", 0, -9000000000LL, false},
        {"2147483648", 0, 2147483648LL, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseIntOrZero(c.text), c.i) << '"' << c.text << '"';
        EXPECT_EQ(ParseInt64OrZero(c.text), c.i64) << '"' << c.text << '"';
        EXPECT_EQ(ParseBoolOrFalse(c.text), c.b) << '"' << c.text << '"';
    }
    std::ostringstream out;
    // A null C string is streamed as the text <null>.
    StreamCString(out, nullptr);
    StreamCString(out, "!");
    EXPECT_EQ(out.str(), "<null>!");
}
