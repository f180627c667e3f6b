#include "documents/documents.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

namespace vantera {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// The key of a field. Taken as written where it holds no escape, so that the keys of a long plan
// are not copied into the parser's string buffer, which would cost memory in proportion to the
// document; a key with one (as "\u0073rc") is unescaped.
bool fieldKey(od::field& field, std::string_view& key) {
  // The text has passed the parser's first stage, so the key's closing quote is there.
  const char* raw = field.key().raw();
  std::size_t length = 0;
  while (raw[length] != '"' && raw[length] != '\\') ++length;
  if (raw[length] == '"') {
    key = std::string_view(raw, length);
    return true;
  }
  return field.unescaped_key().get(key) == SUCCESS;
}

// Visits every field of an object in document order; `take(key, value)` returns whether the
// field was fine.
template <class Take>
bool forEachField(od::value value, Take&& take) {
  od::object object;
  if (value.get_object().get(object) != SUCCESS) return false;
  for (auto result : object) {
    od::field field;
    std::string_view key;
    if (std::move(result).get(field) != SUCCESS || !fieldKey(field, key)) return false;
    od::value item = std::move(field).value();
    if (!take(key, item)) return false;
  }
  return true;
}

// Visits every element of an array in document order; `take(value)` returns whether it was fine.
template <class Take>
bool forEachElement(od::array array, Take&& take) {
  for (auto element : array) {
    od::value item;
    if (element.get(item) != SUCCESS || !take(item)) return false;
  }
  return true;
}

// Decodes every element into a new record of `records`, which is sized once from a first count
// of the elements so that long plans are neither copied on growth nor held at twice their size.
template <class Record, class Decode>
bool decodeArray(od::value value, std::vector<Record>& records, Decode&& decodeElement) {
  od::array array;
  if (value.get_array().get(array) != SUCCESS) return false;
  std::size_t count = 0;
  if (array.count_elements().get(count) != SUCCESS) return false;
  records.clear();
  records.reserve(count);
  return forEachElement(array, [&](od::value item) { return decodeElement(item, records.emplace_back()); });
}

// Nesting deeper than this is refused rather than walked, so the stack stays bounded.
constexpr int maxDepth = 256;

// Walks a value that the tool does not use, so that the whole document is checked as JSON.
bool validate(od::value value, int depth = 0) {
  if (depth > maxDepth) return false;
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return false;
  switch (type) {
    case od::json_type::object:
      return forEachField(value, [&](std::string_view, od::value item) { return validate(item, depth + 1); });
    case od::json_type::array: {
      od::array array;
      if (value.get_array().get(array) != SUCCESS) return false;
      return forEachElement(array, [&](od::value item) { return validate(item, depth + 1); });
    }
    case od::json_type::number: {
      od::number number;
      if (value.get_number().get(number) == SUCCESS) return true;
      double ignored = 0;
      return value.get_double().get(ignored) == SUCCESS;
    }
    case od::json_type::string: {
      std::string_view text;
      return value.get_string().get(text) == SUCCESS;
    }
    case od::json_type::boolean: {
      bool flag = false;
      return value.get_bool().get(flag) == SUCCESS;
    }
    case od::json_type::null: {
      bool isNull = false;
      return value.is_null().get(isNull) == SUCCESS && isNull;
    }
  }
  return false;
}

bool decodeWhole(od::value value, std::int64_t& out) {
  od::number number;
  if (value.get_number().get(number) != SUCCESS) return false;
  switch (number.get_number_type()) {
    case od::number_type::signed_integer:
      out = number.get_int64();
      return true;
    case od::number_type::floating_point_number: {
      // simdjson's number record holds 0 for a mantissa of 19 digits or more; get_double reads
      // the whole text, as decodeReal does.
      double d = 0;
      if (value.get_double().get(d) != SUCCESS) return false;
      // Integral values written with a fraction or an exponent count, inside the 64-bit range.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return false;
      out = std::int64_t(d);
      return true;
    }
    default:
      return false;
  }
}

bool decodeReal(od::value value, double& out) {
  if (value.get_double().get(out) != SUCCESS) return false;
  return std::isfinite(out);
}

bool decodeText(od::value value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != SUCCESS) return false;
  out.assign(text);
  return true;
}

bool decodeReals(od::value value, std::vector<double>& out) {
  return decodeArray(value, out, [](od::value item, double& number) { return decodeReal(item, number); });
}

bool decodeJob(od::value value, Job& job) {
  unsigned seen = 0;
  const bool fine = forEachField(value, [&](std::string_view key, od::value field) {
    if (key == "a") return (seen |= 1u, decodeText(field, job.a));
    if (key == "b") return (seen |= 2u, decodeText(field, job.b));
    if (key == "phases") return (seen |= 4u, decodeReals(field, job.phases));
    if (key == "out") return (seen |= 8u, decodeText(field, job.out));
    return validate(field);
  });
  return fine && seen == 15u;
}

bool decodeFrame(od::value value, RetimeFrame& frame) {
  unsigned seen = 0;
  const bool fine = forEachField(value, [&](std::string_view key, od::value field) {
    if (key == "src") return (seen |= 1u, decodeWhole(field, frame.src));
    if (key == "phase") return (seen |= 2u, decodeReal(field, frame.phase));
    if (key == "tx") return (seen |= 4u, decodeReal(field, frame.tx));
    if (key == "ty") return (seen |= 8u, decodeReal(field, frame.ty));
    return validate(field);
  });
  return fine && seen == 15u;
}

// Parses `json` and hands its root value to `decodeRoot`; the document must end after it.
template <class DecodeRoot>
bool decodeDocument(const std::string& json, DecodeRoot&& decodeRoot) {
  od::parser parser;
  // Some writers start UTF-8 text with a byte-order mark; it is no part of the JSON.
  constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
  const std::size_t start = std::string_view(json).starts_with(byteOrderMark) ? byteOrderMark.size() : 0;
  // Documents read by readDocument carry their padding already; others are copied once.
  simdjson::padded_string copy;
  simdjson::padded_string_view view(json.data() + start, json.size() - start, json.capacity() - start);
  if (json.capacity() - json.size() < simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(json.data() + start, json.size() - start);
    view = copy;
  }
  od::document document;
  if (parser.iterate(view).get(document) != SUCCESS) return false;
  od::value root;
  if (document.get_value().get(root) != SUCCESS) return false;
  if (!decodeRoot(root)) return false;
  // Past the root value only the end of the text may follow.
  return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

std::optional<std::string> readDocument(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular && std::uint64_t(info.st_size) > maxDocumentBytes) {
    ::close(fd);
    return std::nullopt;
  }
  if (regular) text.reserve(std::size_t(info.st_size) + simdjson::SIMDJSON_PADDING);
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Devices and pipes that never end stop at the size limit instead of exhausting memory.
    if (got < 0 || text.size() + std::size_t(std::max<ssize_t>(got, 0)) > maxDocumentBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk, std::size_t(got));
  }
  ::close(fd);
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  return text;
}

std::optional<Order> decodeOrder(const std::string& json) {
  Order order;
  const bool fine = decodeDocument(json, [&](od::value root) {
    unsigned seen = 0;
    return forEachField(root,
                        [&](std::string_view key, od::value field) {
                          if (key == "width") return (seen |= 1u, decodeWhole(field, order.width));
                          if (key == "height") return (seen |= 2u, decodeWhole(field, order.height));
                          if (key == "jobs") {
                            seen |= 4u;
                            return decodeArray(field, order.jobs, decodeJob);
                          }
                          return validate(field);
                        }) &&
           seen == 7u;
  });
  if (!fine) return std::nullopt;
  return order;
}

std::optional<RetimePlan> decodePlan(const std::string& json) {
  RetimePlan plan;
  const bool fine = decodeDocument(json, [&](od::value root) {
    unsigned seen = 0;
    return forEachField(root,
                        [&](std::string_view key, od::value field) {
                          if (key == "width") return (seen |= 1u, decodeWhole(field, plan.width));
                          if (key == "height") return (seen |= 2u, decodeWhole(field, plan.height));
                          if (key == "zoom") return (seen |= 4u, decodeReal(field, plan.zoom));
                          if (key == "frames") {
                            seen |= 8u;
                            return decodeArray(field, plan.frames, decodeFrame);
                          }
                          return validate(field);
                        }) &&
           seen == 15u;
  });
  if (!fine) return std::nullopt;
  return plan;
}

}  // namespace vantera
