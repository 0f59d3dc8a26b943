#ifndef QUORVANTA_TESTS_SUPPORT_FAILINGINPUT_H
#define QUORVANTA_TESTS_SUPPORT_FAILINGINPUT_H

#include <istream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace testing_support {

// An input stream that yields the given text and then fails as a disk or a network file system
// can: the next read raises an error, which the stream turns into its bad state (not the end of
// the file).
class FailingInput : public std::istream {
  public:
    explicit FailingInput(const std::string& text) : std::istream(nullptr), buffer(text) {
        rdbuf(&buffer);
    }

  private:
    class Buffer : public std::streambuf {
      public:
        explicit Buffer(const std::string& text) : text(text) {
            setg(&this->text[0], &this->text[0], &this->text[0] + this->text.size());
        }

      protected:
        int_type underflow() override { throw std::runtime_error("read error"); }

      private:
        std::string text;
    };
    Buffer buffer;
};

}  // namespace testing_support

#endif
