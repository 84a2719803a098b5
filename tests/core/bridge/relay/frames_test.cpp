/*
 * Fixes the exact bytes of the control messages the relay sends over the worker link, and the line
 * between relay text that is control and text that passes as data. The builders return JSON
 * values, which are compared in compact form; classify_text returns a kind and, for control, the
 * object wrapped for the link. The remaining tests work at the edges of two budgets: the framed
 * size of a wrapped control message, and the running byte count of ControlFrameBudget, which
 * refuses input without counting it.
 */
#include "core/bridge/relay/frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/ipc/frame.hpp"
#include "core/json/writer.hpp"
#include "tests/support/case_names.hpp"

namespace desktop_core::bridge::relay::frames {
namespace {

// A value that cannot be written makes value() throw, which fails the test at once.
std::string bytes_of(const json::Value& value) { return json::to_compact(value).value(); }

// The value is held in byte order already: a plain compact write gives the bytes the link sends.
TEST(RelayFrames, ControlMessagesAreExactToTheByte) {
  // A WebSocket control frame carries at most 125 bytes, and the close code takes two of them,
  // which leaves 123 for the reason. With 121 letters and a three-byte character the text has 124
  // bytes, so the whole character goes and 121 remain, not 123.
  const std::string a122(122, 'a');
  const std::string a123(123, 'a');
  const struct {
    json::Value frame;
    std::string want;
  } rows[] = {
      {ready_frame(), R"({"t":"ready"})"},
      {error_frame(false), R"({"code":"relay_unavailable","t":"error"})"},
      {error_frame(true), R"({"code":"network_deepgram","t":"error"})"},
      {backpressure_frame(true), R"({"pause":true,"t":"backpressure"})"},
      {backpressure_frame(false), R"({"pause":false,"t":"backpressure"})"},
      {close_frame(4000, "bye"), R"({"code":4000,"reason":"bye","t":"close"})"},
      {close_frame(1005, ""), R"({"code":1005,"reason":"","t":"close"})"},
      {close_frame(65535, "\"\x01"), R"({"code":65535,"reason":"\"\u0001","t":"close"})"},
      // 123 bytes stay; a 124th byte that starts a character is cut with what follows.
      {close_frame(1000, a123), R"({"code":1000,"reason":")" + a123 + R"(","t":"close"})"},
      {close_frame(1000, a123 + "\xC3\xA9"), R"({"code":1000,"reason":")" + a123 + R"(","t":"close"})"},
      // A 124th byte inside a two-byte character takes the whole character with it.
      {close_frame(1000, a122 + "\xC3\xA9z"), R"({"code":1000,"reason":")" + a122 + R"(","t":"close"})"},
      {close_frame(1000, std::string(121, 'a') + "\xE2\x82\xAC"),
       R"({"code":1000,"reason":")" + std::string(121, 'a') + R"(","t":"close"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(bytes_of(row.frame), row.want);
    // The link writes the same bytes after its 9-byte header.
    EXPECT_EQ(ipc::frame::encode_message(3, row.frame).value().substr(ipc::frame::kHeaderSize), row.want);
  }
}

TEST(RelayFrames, ClassifyTextTellsControlFromData) {
  // The outer object counts as a container too: with 62 arrays inside it 63 are open at once, and
  // with 63 arrays, as in the next text, 64.
  const std::string deep63 = R"({"__vq_relay":true,"n":)" + std::string(62, '[') + std::string(62, ']') + "}";
  const std::string deep64 = R"({"__vq_relay":true,"n":)" + std::string(63, '[') + std::string(63, ']') + "}";
  // Text is control when it parses strictly as an object whose own __vq_relay member is the
  // literal true; "true", 1 and null do not count. Wrapping sorts the members at every level and
  // writes numbers in one form, so 1e2 becomes 100.0 and -0 becomes -0.0.
  const struct {
    std::string text;
    TextClass kind;
    std::string wrapped;  // for control
  } rows[] = {
      {R"({"type":"Results","channel":{"alternatives":[]}})", TextClass::data, ""},
      {R"({"note":"__vq_relay"})", TextClass::data, ""},
      {"plain words", TextClass::data, ""},
      {R"({"x":1,"__vq_relay":true})", TextClass::control, R"({"control":{"__vq_relay":true,"x":1},"t":"control"})"},
      {R"({"__vq_relay":"true"})", TextClass::data, ""},
      {R"({"__vq_relay":false})", TextClass::data, ""},
      {R"({"__vq_relay":1})", TextClass::data, ""},
      {R"({"__vq_relay":null})", TextClass::data, ""},
      // The name spelled in escapes is the name.
      {R"({"\u005f\u005f\u0076\u0071\u005f\u0072\u0065\u006c\u0061\u0079":true})", TextClass::control,
       R"({"control":{"__vq_relay":true},"t":"control"})"},
      {R"({"a":"\u0041"})", TextClass::data, ""},
      // Only a top-level object counts.
      {R"([{"__vq_relay":true}])", TextClass::data, ""},
      {R"({"inner":{"__vq_relay":true}})", TextClass::data, ""},
      // The last of repeated members counts; the rest of the object keeps the forms read.
      {R"({"__vq_relay":true,"__vq_relay":false})", TextClass::data, ""},
      {R"({"__vq_relay":false,"__vq_relay":true})", TextClass::control,
       R"({"control":{"__vq_relay":true},"t":"control"})"},
      {R"({"z":[{"b":2,"a":1}],"__vq_relay":true,"y":1,"y":2,"n":1.0,"m":1e2,"k":-0,"s":"\u00e9\/"})",
       TextClass::control,
       "{\"control\":{\"__vq_relay\":true,\"k\":-0.0,\"m\":100.0,\"n\":1.0,\"s\":\"\xC3\xA9/\",\"y\":2,"
       "\"z\":[{\"a\":1,\"b\":2}]},\"t\":\"control\"}"},
      // What the strict reader refuses is data.
      {R"({"__vq_relay":true)", TextClass::data, ""},
      {R"({"__vq_relay":true} x)", TextClass::data, ""},
      {"{\"__vq_relay\":true,\"a\":\"\xFF\"}", TextClass::data, ""},
      {R"({"__vq_relay":true,"a":1e400})", TextClass::data, ""},
      // 63 open containers are a control message, 64 go on as data.
      {deep63, TextClass::control,
       R"({"control":{"__vq_relay":true,"n":)" + std::string(62, '[') + std::string(62, ']') + R"(},"t":"control"})"},
      {deep64, TextClass::data, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(vq_test::quoted(row.text));
    const Classified got = classify_text(row.text);
    EXPECT_EQ(got.kind, row.kind);
    if (row.kind == TextClass::control) {
      EXPECT_EQ(bytes_of(got.wrapped), row.wrapped);
    } else {
      // Data gets no wrapped value; null marks that there is nothing to send as control.
      EXPECT_TRUE(got.wrapped.is_null());
    }
  }
}

// The wrapped message and its 9-byte frame header fit the budget to the byte.
TEST(RelayFrames, TheWrappedControlMessageFitsTheBudgetToTheByte) {
  const std::string head = R"({"__vq_relay":true,"p":")";
  // The wrapped size with an empty p, here 52 bytes. A letter p needs no escape, so each one added
  // makes the wrapped text exactly one byte longer.
  const std::size_t wrapper = bytes_of(classify_text(head + "\"}").wrapped).size();
  // 159991 is 160000 less the 9-byte header, so 159939 letters fill the budget. The check after
  // this one adds a single letter and goes over.
  const std::string fits = head + std::string(159991 - wrapper, 'p') + "\"}";
  const Classified at_budget = classify_text(fits, 160000);
  ASSERT_EQ(at_budget.kind, TextClass::control);
  EXPECT_EQ(bytes_of(at_budget.wrapped).size(), 159991u);
  EXPECT_EQ(ipc::frame::encode_message(1, at_budget.wrapped).value().size(), 160000u);
  EXPECT_EQ(classify_text(head + std::string(159992 - wrapper, 'p') + "\"}", 160000).kind, TextClass::over_budget);

  const std::string small = R"({"__vq_relay":true})";
  // The wrapped text is 45 bytes, so a budget of 54 is just enough and 53 is not.
  const std::size_t small_wrapped = bytes_of(classify_text(small).wrapped).size();
  EXPECT_EQ(classify_text(small, 9 + small_wrapped).kind, TextClass::control);
  EXPECT_EQ(classify_text(small, 9 + small_wrapped - 1).kind, TextClass::over_budget);
  EXPECT_EQ(classify_text(small, 9).kind, TextClass::over_budget);
  // A budget smaller than the header itself: an unchecked unsigned 8 - 9 would wrap round to an
  // enormous room and let the message through.
  EXPECT_EQ(classify_text(small, 8).kind, TextClass::over_budget);
  EXPECT_EQ(classify_text("data", 0).kind, TextClass::data) << "data is never over budget";
}

TEST(RelayFrames, ControlFrameBudgetRefusesWithoutCounting) {
  // Traced with a limit of 3: "ab" makes 2, "cd" would make 4 and is refused, so the count stays
  // at 2 and "c" still fits to make 3. An empty piece is accepted and adds nothing.
  ControlFrameBudget budget(3);
  EXPECT_EQ(budget.count(), 0u);
  EXPECT_TRUE(budget.add("ab").has_value());
  EXPECT_EQ(budget.add("cd").error(), ControlBudgetError::over_budget);
  EXPECT_TRUE(budget.add("").has_value());
  EXPECT_TRUE(budget.add("c").has_value());
  // write() applies the same limit as add() but reports a refusal as false; the count stays at 3.
  EXPECT_FALSE(budget.write("d"));
  EXPECT_EQ(budget.count(), 3u);
  EXPECT_EQ(display(ControlBudgetError::over_budget), "control frame over budget");
}

}  // namespace
}  // namespace desktop_core::bridge::relay::frames
