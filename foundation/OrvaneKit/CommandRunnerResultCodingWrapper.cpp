/*
 * Stores a run result in a keyed archive as JSON bytes under one key and rebuilds it by parsing
 * those bytes. JSON errors stay inside: a failed encoding writes an empty optional, and a failed
 * decoding returns nullptr.
 */
#include "foundation/OrvaneKit/CommandRunnerResultCodingWrapper.h"

namespace OrvaneKit {

namespace pf = platform::foundation;

void CommandRunnerResult::CodingWrapper::encodeWithCoder(pf::Coder& coder) const {
  try {
    std::string text = encodeJSON(result_.toJSON());
    coder.encodeObject(pf::Value(pf::Data(text.begin(), text.end())), "result");
  } catch (const EncodingError&) {
    coder.encodeObject(std::optional<pf::Value>{}, "result");
  }
}

std::shared_ptr<CommandRunnerResult::CodingWrapper>
CommandRunnerResult::CodingWrapper::initWithCoder(pf::Decoder& decoder) {
  std::optional<pf::Data> data = decoder.decodeData("result");
  if (decoder.failed()) return nullptr;
  // A missing entry becomes zero bytes and takes the same route through the parser as malformed
  // text.
  pf::Data bytes = data.value_or(pf::Data{});
  try {
    return std::make_shared<CodingWrapper>(CommandRunnerResult::fromJSON(
        parseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))));
  } catch (const DecodingError&) {
    return nullptr;
  }
}

bool CommandRunnerResult::CodingWrapper::isEqual(const pf::Object& other) const {
  // The pointer form of the cast gives null for an object of another class, which then compares
  // unequal.
  auto* wrapper = dynamic_cast<const CodingWrapper*>(&other);
  return wrapper != nullptr && wrapper->result_ == result_;
}

}  // namespace OrvaneKit
