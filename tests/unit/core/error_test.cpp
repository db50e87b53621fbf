/*
 * Checks how errors are wrapped, compared and carried in a Result. Wrapping builds the text from
 * context and cause, while Is and As walk the chain behind it, so identity and payload survive
 * added layers.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace zm {
namespace {

// Shared by the tests below, which recognise these two by identity and not by their words.
const Error ErrFixed = Error::Sentinel("фиксированная ошибка");
const Error ErrOther = Error::Sentinel("другая ошибка");

struct Payload {
  int code;
};

TEST(Error, WrapWritesContextColonCause) {
  Error e = Wrap("внешний", Wrap("средний", ErrFixed));
  EXPECT_EQ(e.Text(), "внешний: средний: фиксированная ошибка");
  EXPECT_TRUE(e.Is(ErrFixed));
  EXPECT_FALSE(e.Is(ErrOther));
}

TEST(Error, IdentityIsNotText) {
  // Same text, different value: not the same error.
  Error lookalike("фиксированная ошибка");
  EXPECT_FALSE(lookalike.Is(ErrFixed));
  Error copy = ErrFixed;
  EXPECT_TRUE(copy.Is(ErrFixed));
}

TEST(Error, ErrorfWrapsEveryErrorArgument) {
  // The second argument is itself a wrapper, so ErrOther is found two levels down, beside
  // ErrFixed.
  Error e = Errorf("{}: {}", ErrFixed, Wrap("вложено", ErrOther));
  EXPECT_EQ(e.Text(), "фиксированная ошибка: вложено: другая ошибка");
  EXPECT_TRUE(e.Is(ErrFixed));
  EXPECT_TRUE(e.Is(ErrOther));
}

TEST(Error, TypedPayloadFoundThroughChain) {
  Error typed = Error::Typed(Payload{42}, "сервер ответил 42", {ErrFixed});
  Error e = Errorf("операция: {}", typed);
  const Payload* p = e.As<Payload>();
  // Fatal, because the next line dereferences p.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 42);
  EXPECT_TRUE(e.Is(ErrFixed));
  EXPECT_EQ(Error("просто").As<Payload>(), nullptr);
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(ErrFixed);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(f(false).error().Is(ErrFixed));
}

}  // namespace
}  // namespace zm
