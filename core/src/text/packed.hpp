#pragma once
// Constant tables of texts with no address in them: the texts of every row laid
// end to end in one array of characters, each field kept as its offset there.
// A table of string_views holds one address per text, which the loader writes
// into the program at every start (a page copied for every 256 of them); a
// packed table is read from the program's file as it stands.
//
//   constexpr std::array<Row, N> ROWS{...};                 // only ever read here
//   constexpr auto fields = [](const Row& r) { return std::array{r.a, r.b}; };
//   constexpr auto PACKED = packed::pack<packed::bytes_of(ROWS, fields)>(ROWS, fields);
//   Row row(std::size_t i) { return packed::row<Row>(PACKED, i); }
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <tuple>
#include <utility>

namespace core::text::packed {

template <std::size_t Rows, std::size_t Fields, std::size_t Bytes>
struct Table {
  std::array<char, Bytes == 0 ? 1 : Bytes> chars{};
  // Where each field begins, row by row; the next one's start ends it.
  std::array<std::uint32_t, Rows * Fields + 1> starts{};

  constexpr std::string_view at(std::size_t row, std::size_t field) const {
    const std::size_t i = row * Fields + field;
    return {chars.data() + starts[i], starts[i + 1] - starts[i]};
  }
  static constexpr std::size_t size() { return Rows; }
};

// The characters of every field of `rows`, as `fields` gives each row's.
template <class Row, std::size_t Rows, class Fields>
constexpr std::size_t bytes_of(const std::array<Row, Rows>& rows, Fields fields) {
  std::size_t total = 0;
  for (const Row& row : rows)
    for (std::string_view field : fields(row)) total += field.size();
  return total;
}

template <std::size_t Bytes, class Row, std::size_t Rows, class Fields>
constexpr auto pack(const std::array<Row, Rows>& rows, Fields fields) {
  constexpr std::size_t count = std::tuple_size_v<decltype(fields(std::declval<const Row&>()))>;
  Table<Rows, count, Bytes> out{};
  std::size_t at = 0;
  std::size_t i = 0;
  for (const Row& row : rows) {
    for (std::string_view field : fields(row)) {
      out.starts[i++] = static_cast<std::uint32_t>(at);
      for (char c : field) out.chars[at++] = c;
    }
  }
  out.starts[i] = static_cast<std::uint32_t>(at);
  return out;
}

// Row `i` of `table`, its fields in order as the members of a `Row`.
template <class Row, std::size_t Rows, std::size_t Fields, std::size_t Bytes>
constexpr Row row(const Table<Rows, Fields, Bytes>& table, std::size_t i) {
  return [&]<std::size_t... F>(std::index_sequence<F...>) {
    return Row{table.at(i, F)...};
  }(std::make_index_sequence<Fields>{});
}

// The rows of a table, one value at a time by their index.
template <class Row>
class View {
 public:
  using At = Row (*)(std::size_t);

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;

    iterator() = default;
    iterator(At at, std::size_t i) : at_(at), i_(i) {}
    Row operator*() const { return at_(i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    At at_ = nullptr;
    std::size_t i_ = 0;
  };

  View(At at, std::size_t size) : at_(at), size_(size) {}
  iterator begin() const { return {at_, 0}; }
  iterator end() const { return {at_, size_}; }
  std::size_t size() const { return size_; }
  Row operator[](std::size_t i) const { return at_(i); }

 private:
  At at_;
  std::size_t size_;
};

}  // namespace core::text::packed
