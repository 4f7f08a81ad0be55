#include "src/base/error.h"

namespace calvane {

// Frames to drop so that a recorded stack starts at the caller of New, Wrap or
// WithStack: CaptureStack's return into make, and make's return into them.
static constexpr int kOwnFrames = 2;

Error Error::make(std::string text, std::shared_ptr<const Error> cause, int skipFrames) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause);
  if (skipFrames >= 0) rep->stack = CaptureStack(skipFrames);
  return Error(std::move(rep));
}

Error Error::New(std::string text) { return make(std::move(text), nullptr, kOwnFrames); }

Error Error::Plain(std::string text) { return make(std::move(text), nullptr, -1); }

Error Error::Wrap(Error cause, std::string_view message) {
  std::string text = fmt::format("{}: {}", message, cause.Text());
  return make(std::move(text), std::make_shared<const Error>(std::move(cause)), kOwnFrames);
}

Error Error::WithStack(Error cause) {
  std::string text = cause.Text();
  return make(std::move(text), std::make_shared<const Error>(std::move(cause)), kOwnFrames);
}

Error Error::Wrapf(Error cause, std::string_view message) {
  std::string text = fmt::format("{}: {}", message, cause.Text());
  return make(std::move(text), std::make_shared<const Error>(std::move(cause)), -1);
}

Error Error::WithPcs(const calvane::StackPcs& pcs) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->stack = pcs;
  return Error(std::move(rep));
}

}  // namespace calvane
