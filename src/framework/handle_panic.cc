#include "src/framework/handle_panic.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <expected>
#include <string>
#include <typeinfo>

#include "src/base/stack.h"
#include "src/framework/server_errors.h"

namespace calvane::framework {
namespace {

// The text form of a thrown value that is not an error.
std::string thrownTypeText() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string text = fmt::format("exception of type {}", status == 0 && name != nullptr ? name : type->name());
  std::free(name);
  return text;
}

}  // namespace

std::optional<Error> HandlePanic(std::exception_ptr panic) {
  if (!panic) return std::nullopt;
  std::optional<Error> thrownError;
  std::string thrownText;
  // Rethrowing is the only way to look at what was caught.
  try {
    std::rethrow_exception(panic);
  } catch (const Error& e) {
    thrownError = e;
  } catch (const std::bad_expected_access<Error>& e) {
    // value() called on a failed result: the error it held is what escaped.
    thrownError = e.error();
  } catch (const std::exception& e) {
    thrownText = e.what();
  } catch (const char* text) {
    thrownText = text != nullptr ? text : "(null)";
  } catch (const std::string& text) {
    thrownText = text;
  } catch (...) {
    thrownText = thrownTypeText();
  }

  // Errors are made here, in HandlePanic itself, so that their recorded
  // stacks start with it.
  Error error =
      !thrownError ? Error::New(fmt::format("plugin panicked: {}", thrownText))
      : thrownError->HasStack()
          ? *thrownError
          : Error::Wrap(Error::Plain(fmt::format("{}, stack trace: {}", thrownError->Text(), CurrentStackDump())),
                        "plugin panicked");
  return NewGRPCErrorWithCode(error, grpc::StatusCode::ABORTED);
}

}  // namespace calvane::framework
