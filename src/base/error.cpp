/*
 * Builds the nodes behind Error and walks their causes. NewError makes leaves, WrapError attaches
 * causes to a finished text, and Join groups independent failures; the last two drop successes
 * first, so the nodes they make hold failures only. Is compares node pointers down the tree, so
 * the builders pass the given Error values on instead of rebuilding them.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace lv {
namespace {

class LeafError final : public ErrorInfo {
 public:
  explicit LeafError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// The text is already complete (the causes' texts are in it); the causes are
// kept for identity.
class WrappedError final : public ErrorInfo {
 public:
  WrappedError(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string message() const override { return text_; }
  std::vector<Error> causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinedError final : public ErrorInfo {
 public:
  explicit JoinedError(std::vector<Error> members) : members_(std::move(members)) {}
  std::string message() const override {
    std::string text;
    for (const Error& member : members_) {
      if (!text.empty()) text += '\n';
      text += member.message();
    }
    return text;
  }
  std::vector<Error> causes() const override { return members_; }

 private:
  std::vector<Error> members_;
};

}  // namespace

// The empty list ends the walks of Is and As at a leaf. The body is here because Error is still
// incomplete inside ErrorInfo.
std::vector<Error> ErrorInfo::causes() const { return {}; }

const Error kErrEndOfStream = NewError("EOF");
const Error kErrUnexpectedEndOfStream = NewError("unexpected EOF");

Error NewError(std::string text) { return Error(std::make_shared<LeafError>(std::move(text))); }

Error WrapError(std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  if (causes.empty()) return NewError(std::move(text));
  return Error(std::make_shared<WrappedError>(std::move(text), std::move(causes)));
}

Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return Error();
  if (errors.size() == 1) return errors.front();
  return Error(std::make_shared<JoinedError>(std::move(errors)));
}

bool Is(const Error& err, const Error& target) {
  // An empty Error has no node to walk. Two successes match; a success and a failure do not.
  if (!err || !target) return err == target;
  if (err == target) return true;
  // causes() returns a new vector, which the loop keeps alive while Is recurses into its members.
  for (const Error& cause : err.info()->causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

namespace internal {

void DieOnValueOfFailure(const Error& error) {
  std::fprintf(stderr, "fatal: the value of a failed Result was read; the error: %s\n", error.message().c_str());
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

}  // namespace lv
