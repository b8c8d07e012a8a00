#pragma once
// Reading a row into a record: the listed members take the row's columns from the first on, each
// read as its type reads (NULL gives the zero value; for an optional, absent; a flag is non-zero).
#include <cstdint>
#include <optional>
#include <string>

#include "storage/sqlite.h"

namespace vorn::storage {

inline void ReadColumn(const Stmt& st, int col, std::string& out) { out = st.Text(col); }
inline void ReadColumn(const Stmt& st, int col, int64_t& out) { out = st.Int(col); }
inline void ReadColumn(const Stmt& st, int col, double& out) { out = st.Double(col); }
inline void ReadColumn(const Stmt& st, int col, bool& out) { out = st.Int(col) != 0; }
inline void ReadColumn(const Stmt& st, int col, std::optional<int64_t>& out) { out = st.OptInt(col); }
inline void ReadColumn(const Stmt& st, int col, std::optional<std::string>& out) { out = st.OptText(col); }

template <class R, class... M>
void ReadColumns(const Stmt& st, R& out, M R::*... members) {
  int col = 0;
  (ReadColumn(st, col++, out.*members), ...);
}

}  // namespace vorn::storage
