/*
 * Loads the rows of one table into memory over ODBC, lets a caller step through them, and writes
 * inserts, updates and deletes back one record at a time. An OdbcDatabase owns the connection and
 * notes how the database quotes names and identifies rows; a RecordSet combines that with its
 * TableDef to build SQL. Values travel as bound parameters through Statement, so Bind calls must
 * follow the order of the ? marks. A change goes through AddNew or Edit, then Set, then Update;
 * until the statement succeeds it lives in buffer_, while rows_ keeps the values as read. Open or
 * OpenForAdding must come first.
 */
#include "RecordSet.h"

#include <cstring>
#include <deque>

namespace jobdb {

namespace {

// ODBC numbers diagnostic records from 1 and can hold several per failure, so the loop runs until
// none is left and joins the messages as "first; second". The records belong to the handle's last
// call, so read them before using or freeing that handle.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string text;
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLCHAR message[1024];
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1;; ++i) {
        const SQLRETURN rc =
            SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length);
        // A message longer than the buffer comes back as success with info, so it is still added,
        // cut to the buffer's size.
        if (!SQL_SUCCEEDED(rc)) break;
        if (!text.empty()) text += "; ";
        text += reinterpret_cast<const char*>(message);
    }
    return text.empty() ? std::string("ODBC call failed") : text;
}

// Turns a failed return code into a DbError. SQL_NO_DATA does not throw: ODBC 3 returns it for an
// UPDATE or DELETE that touches no row, and Fetch handles it as the end of the rows.
void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return;
    throw DbError(std::string(what) + ": " + Diagnostics(type, handle));
}

// Cuts a UTF-8 text to at most kMaxTextChars characters.
std::string CutText(std::string v) {
    size_t chars = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
        // falls where the first surplus character starts and never inside a sequence: with a limit
        // of 2, the bytes 61 C3 A9 62 are cut at index 3, before the 62.
        if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) {
            if (chars == kMaxTextChars) {
                v.resize(i);
                break;
            }
            ++chars;
        }
    }
    return v;
}

// A whole text read back: bounded by kMaxWholeTextBytes.
std::string CutWhole(std::string v) {
    if (v.size() > kMaxWholeTextBytes) v.resize(kMaxWholeTextBytes);
    return v;
}

// The length of the valid UTF-8 sequence at `at`, or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t Utf8SequenceAt(std::string_view s, size_t at) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(at);
    if (c < 0x80) return 1;
    size_t n = 0;
    uint32_t min = 0, cp = 0;
    // C0 and C1 are missing from the range because they could only begin overlong two-byte forms.
    // Each branch sets the sequence length, the smallest code point that needs that length, and
    // the payload bits of the lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to n - 1 bytes past the lead byte.
    if (at + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(at + i) & 0x3F);
    }
    // Catches what the lead byte alone cannot show: E0 80 80 decodes to 0, below the 0x800 minimum
    // for three bytes, and ED A0 80 decodes to 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// A statement with the storage of its bound parameters.
class Statement {
public:
    explicit Statement(const OdbcDatabase& db) {
        // The new handle does not exist yet when allocation fails, so the error text is read from
        // the connection handle.
        Check(SQLAllocHandle(SQL_HANDLE_STMT, db.Handle(), &stmt_), SQL_HANDLE_DBC, db.Handle(),
              "allocate statement");
    }
    ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered by the order of the calls, starting at 1. ODBC keeps the addresses
    // given here and reads the values only at execution, so the value is first copied into a Param
    // owned by this statement, and v may go away before Execute.
    void Bind(const Value& v) {
        Param& p = params_.emplace_back();
        const auto n = static_cast<SQLUSMALLINT>(params_.size());
        SQLRETURN rc;
        switch (v.type) {
        case ColumnType::Long:
            p.number = v.number;
            p.indicator = v.null ? SQL_NULL_DATA : 0;
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                  &p.number, 0, &p.indicator);
            break;
        case ColumnType::Text:
        case ColumnType::WholeText:
            p.text = v.text;
            // The explicit byte length means the driver does not look for a terminator. NULL is
            // signalled through the indicator alone, whatever the text holds.
            p.indicator = v.null ? SQL_NULL_DATA : static_cast<SQLLEN>(p.text.size());
            // The column size is held at 1 or more because an empty text would otherwise declare a
            // VARCHAR of size 0, which drivers may reject.
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                  std::max<SQLULEN>(p.text.size(), 1), 0, p.text.data(),
                                  static_cast<SQLLEN>(p.text.size()), &p.indicator);
            break;
        default:
            p.date.year = v.date.year;
            p.date.month = v.date.month;
            p.date.day = v.date.day;
            p.date.hour = v.date.hour;
            p.date.minute = v.date.minute;
            p.date.second = v.date.second;
            p.date.fraction = 0;
            p.indicator = v.null ? SQL_NULL_DATA : 0;
            // 19 is the length of yyyy-mm-dd hh:mm:ss, the ODBC column size for a timestamp
            // without fractional seconds; it goes with the fraction set to 0 above.
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP,
                                  SQL_TYPE_TIMESTAMP, 19, 0, &p.date, 0, &p.indicator);
            break;
        }
        Check(rc, SQL_HANDLE_STMT, stmt_, "bind parameter");
    }

    void Execute(const std::string& sql) {
        const SQLRETURN rc = SQLExecDirect(
            stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
        Check(rc, SQL_HANDLE_STMT, stmt_, "execute");
    }

    // Returns false at the end of the rows and throws on a real error, so a caller's loop cannot
    // mistake a failure for the end.
    bool Fetch() {
        const SQLRETURN rc = SQLFetch(stmt_);
        if (rc == SQL_NO_DATA) return false;
        Check(rc, SQL_HANDLE_STMT, stmt_, "fetch");
        return true;
    }

    // Reads one column of the row last fetched; columns count from 1. Callers here read from left
    // to right, the order that ODBC drivers must support for SQLGetData.
    Value Read(SQLUSMALLINT column, ColumnType type) {
        Value v;
        v.type = type;
        SQLLEN indicator = 0;
        SQLRETURN rc;
        switch (type) {
        case ColumnType::Long: {
            SQLINTEGER n = 0;
            rc = SQLGetData(stmt_, column, SQL_C_SLONG, &n, sizeof n, &indicator);
            v.number = n;
            break;
        }
        case ColumnType::Text: {
            // Room for kMaxTextChars characters of four bytes each, plus the terminator. If the
            // driver truncates a longer value, the buffer already holds more than the permitted
            // number of characters, so CutText also drops any character split at the end. The zero
            // fill leaves an empty text when the driver writes nothing, as for NULL.
            char buffer[4 * kMaxTextChars + 4] = {};
            rc = SQLGetData(stmt_, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
            v.text = CutText(buffer);
            break;
        }
        case ColumnType::WholeText: {
            std::string buffer(kMaxWholeTextBytes + 1, '\0');
            rc = SQLGetData(stmt_, column, SQL_C_CHAR, buffer.data(),
                            static_cast<SQLLEN>(buffer.size()), &indicator);
            // c_str() stops at the terminator the driver wrote; passing the buffer itself would
            // keep its zero padding as part of the text.
            v.text = CutWhole(buffer.c_str());
            break;
        }
        default: {
            SQL_TIMESTAMP_STRUCT ts{};
            rc = SQLGetData(stmt_, column, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &indicator);
            v.date = Timestamp{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second};
            break;
        }
        }
        Check(rc, SQL_HANDLE_STMT, stmt_, "read column");
        // The indicator is only meaningful once the call has succeeded, hence after Check. A NULL
        // is reset to zero, empty text and an empty date, so GetLong and GetText return 0 and ""
        // for it.
        v.null = indicator == SQL_NULL_DATA;
        if (v.null) {
            v.number = 0;
            v.text.clear();
            v.date = {};
        }
        return v;
    }

private:
    // Storage for one parameter. Bind fills the member that fits the value's type; indicator
    // carries the text length or the NULL mark, and the driver reads it at execution too.
    struct Param {
        SQLINTEGER number = 0;
        std::string text;
        SQL_TIMESTAMP_STRUCT date{};
        SQLLEN indicator = 0;
    };
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    std::deque<Param> params_; // stable addresses while the statement runs
};

} // namespace

// Makes arbitrary bytes valid UTF-8: good sequences are copied, and a byte that starts none
// becomes \x and two hex digits, so the bytes 61 FF 62 become a\xFFb. Only one byte is consumed on
// a failure, so decoding resumes at the very next byte. The result passes a second run unchanged,
// which matters because Set runs texts made by Value::Text through it again.
std::string StoredText(std::string_view raw) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        const size_t n = Utf8SequenceAt(raw, i);
        if (n) {
            out.append(raw.substr(i, n));
            i += n;
        } else {
            const auto b = static_cast<unsigned char>(raw[i++]);
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
    }
    return out;
}

Value Value::Text(std::string v) {
    Value r;
    r.type = ColumnType::Text;
    r.null = false;
    // Escaping comes before the cut because one bad byte grows to four characters; the other way
    // round the result could exceed the limit.
    r.text = CutText(StoredText(v));
    return r;
}

Value Value::WholeText(std::string v) {
    Value r;
    r.type = ColumnType::WholeText;
    r.null = false;
    r.text = CutWhole(StoredText(v));
    return r;
}

// ---------------------------------------------------------------------------

OdbcDatabase::~OdbcDatabase() {
    Close();
}

// Replaces any connection already held. A failure at any step frees what was allocated and resets
// the handles to null, so that a later Close does not free them twice.
void OdbcDatabase::Open(const std::string& connect) {
    Close();
    // The platform's "ODBC;" prefix names the API, not part of the string.
    std::string text = connect;
    if (text.rfind("ODBC;", 0) == 0) text.erase(0, 5);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
        throw DbError("cannot allocate the ODBC environment");
    // The ODBC version must be declared before a connection handle can be allocated from the
    // environment.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
        env_ = SQL_NULL_HENV;
        dbc_ = SQL_NULL_HDBC;
        throw DbError("cannot allocate an ODBC connection");
    }
    const SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                          static_cast<SQLSMALLINT>(text.size()), nullptr, 0,
                                          nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        // The message has to be fetched before the connection handle is freed, since the
        // diagnostics go with it.
        const std::string why = Diagnostics(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
        dbc_ = SQL_NULL_HDBC;
        env_ = SQL_NULL_HENV;
        throw DbError(why);
    }
    char quote[8] = {};
    SQLSMALLINT length = 0;
    // ODBC reports a blank when the database has no identifier quoting. quote_ is then empty and
    // QuoteName returns names unchanged.
    if (SQL_SUCCEEDED(SQLGetInfo(dbc_, SQL_IDENTIFIER_QUOTE_CHAR, quote, sizeof quote, &length)) &&
        quote[0] != ' ' && quote[0] != '\0')
        quote_ = quote;
    else
        quote_.clear();
    // Cleared first, so that nothing remains from a previous connection to another kind of
    // database. For a database not recognised below they stay empty, and record sets without a key
    // fall back to matching by values.
    rowIdentity_.clear();
    rowIdentityType_.clear();
    rowIdentityMoves_ = false;
    char dbms[64] = {};
    if (SQL_SUCCEEDED(SQLGetInfo(dbc_, SQL_DBMS_NAME, dbms, sizeof dbms, &length))) {
        const std::string name = dbms;
        if (name.find("SQLite") != std::string::npos) {
            rowIdentity_ = "rowid";
            rowIdentityType_ = "INTEGER";
        } else if (name.find("PostgreSQL") != std::string::npos) {
            rowIdentity_ = "ctid";
            rowIdentityType_ = "tid";
            // PostgreSQL writes a new row version on each update, and ctid is the location of that
            // version, so a ctid read before an update no longer finds the row afterwards.
            rowIdentityMoves_ = true;
        }
    }
}

// Can be called repeatedly, since null handles are skipped. ODBC requires this order: disconnect,
// free the connection, then free the environment it belongs to.
void OdbcDatabase::Close() noexcept {
    if (dbc_ != SQL_NULL_HDBC) {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        dbc_ = SQL_NULL_HDBC;
    }
    if (env_ != SQL_NULL_HENV) {
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
        env_ = SQL_NULL_HENV;
    }
}

// With a double quote as the quote character, a"b becomes "a""b".
std::string OdbcDatabase::QuoteName(const std::string& name) const {
    if (quote_.empty()) return name;
    std::string out = quote_;
    for (char c : name) {
        out += c;
        if (std::string(1, c) == quote_) out += c; // a quote inside is doubled
    }
    return out + quote_;
}

void OdbcDatabase::Execute(const std::string& sql) {
    if (!IsOpen()) throw DbError("database not open");
    Statement st(*this);
    st.Execute(sql);
}

bool OdbcDatabase::HasColumn(const std::string& table, const std::string& column) {
    if (!IsOpen()) throw DbError("database not open");
    SQLHSTMT st = SQL_NULL_HSTMT;
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st), SQL_HANDLE_DBC, dbc_, "allocate statement");
    std::string t = table, c = column;
    const SQLRETURN rc =
        SQLColumns(st, nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS,
                   reinterpret_cast<SQLCHAR*>(c.data()), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
        const std::string why = Diagnostics(SQL_HANDLE_STMT, st);
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        throw DbError("columns of " + table + ": " + why);
    }
    bool found = false;
    while (SQL_SUCCEEDED(SQLFetch(st))) {
        char name[256] = {};
        SQLLEN length = 0;
        // Result column 4 of SQLColumns is COLUMN_NAME. The name is compared again because
        // SQLColumns takes its argument as a pattern, in which _ matches any character: a search
        // for job_id can also return jobXid. The comparison is exact, including case.
        if (SQL_SUCCEEDED(SQLGetData(st, 4, SQL_C_CHAR, name, sizeof name, &length)) &&
            column == name)
            found = true;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return found;
}

// ODBC has no call to begin a transaction: with autocommit off, the next statement starts one,
// which lasts until CommitTrans or Rollback.
void OdbcDatabase::BeginTrans() {
    Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
          SQL_HANDLE_DBC, dbc_, "begin transaction");
}

void OdbcDatabase::CommitTrans() {
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT);
    // A failed commit throws before autocommit is turned back on, so the caller can still call
    // Rollback, which restores it.
    Check(rc, SQL_HANDLE_DBC, dbc_, "commit");
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                      0);
}

void OdbcDatabase::Rollback() noexcept {
    if (dbc_ == SQL_NULL_HDBC) return;
    SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                      0);
}

// ---------------------------------------------------------------------------

size_t RecordSet::Index(const char* column) const {
    for (size_t i = 0; i < def_->columns.size(); ++i)
        if (std::strcmp(def_->columns[i].name, column) == 0) return i;
    throw DbError(std::string("no column ") + column + " in " + def_->table);
}

// A database laid out with only the bound columns has no key column: its
// rows are then found by their values, so that such a database still takes,
// finds and removes rows instead of failing every statement.
void RecordSet::FindKey(OdbcDatabase& db) {
    keyed_ = db.HasColumn(def_->table, def_->key);
}

// db_ is set before Select, which uses it. If either step throws, Close drops the half-built
// state, so a failed Open leaves the set closed.
void RecordSet::Open(OdbcDatabase& db) {
    if (!db.IsOpen()) throw DbError("database not open");
    db_ = &db;
    try {
        FindKey(db);
        Select();
    } catch (...) {
        Close();
        throw;
    }
}

// Skips the SELECT, so no rows are loaded. db_ is set last, so a failure in FindKey leaves the set
// closed.
void RecordSet::OpenForAdding(OdbcDatabase& db) {
    if (!db.IsOpen()) throw DbError("database not open");
    Close();
    FindKey(db);
    db_ = &db;
}

void RecordSet::Requery() {
    if (!db_) throw DbError(std::string("record set not open: ") + def_->table);
    Select();
}

void RecordSet::Close() noexcept {
    db_ = nullptr;
    rows_.clear();
    deleted_.clear();
    pos_ = 0;
    mode_ = Mode::None;
}

// Refused while open because loaded rows and buffer_ are matched to columns by position. Only the
// address is kept, so def must outlive its use here.
void RecordSet::UseDef(const TableDef& def) {
    if (IsOpen()) throw DbError(std::string("layout of ") + def_->table + " changed while open");
    def_ = &def;
}

// Reads the whole result into rows_ and drops any pending add or edit. Position 0 is then the
// first row, or the end when there are none.
void RecordSet::Select() {
    mode_ = Mode::None;
    rows_.clear();
    deleted_.clear();
    pos_ = 0;
    Statement st(*db_);
    std::string sql = "SELECT ";
    const bool identity = !keyed_ && !db_->RowIdentity().empty();
    if (keyed_) sql += db_->QuoteName(def_->key) + ", ";
    if (identity) sql += db_->RowIdentity() + ", ";
    for (size_t i = 0; i < def_->columns.size(); ++i)
        sql += (i ? ", " : "") + db_->QuoteName(def_->columns[i].name);
    sql += " FROM " + db_->QuoteName(def_->table);
    if (!filter_.terms.empty()) {
        sql += " WHERE ";
        const char* join = filter_.join == Filter::Join::And ? " AND " : " OR ";
        for (size_t i = 0; i < filter_.terms.size(); ++i) {
            const Filter::Term& t = filter_.terms[i];
            if (i) sql += join;
            // In SQL, "= NULL" matches no row, so a null term needs IS NULL; it has no ? mark and
            // therefore binds nothing.
            if (t.value.null) {
                sql += db_->QuoteName(t.column) + " IS NULL";
            } else {
                sql += db_->QuoteName(t.column) + " = ?";
                st.Bind(t.value);
            }
        }
    }
    std::string order;
    if (!sort_.empty()) order = db_->QuoteName(sort_);
    // The key follows the chosen sort column as a tie-breaker, so rows with equal sort values come
    // back in the same order every time. With neither sort nor key, the order is left to the
    // database.
    if (keyed_) order += (order.empty() ? "" : ", ") + db_->QuoteName(def_->key);
    if (!order.empty()) sql += " ORDER BY " + order;
    st.Execute(sql);
    // A key or row identity takes result column 1 and shifts the data by one: field 0 is then read
    // from column 2, otherwise from column 1.
    const SQLUSMALLINT first = keyed_ || identity ? 2 : 1;
    while (st.Fetch()) {
        Row row;
        if (keyed_) row.key = st.Read(1, ColumnType::Long);
        if (identity) row.identity = st.Read(1, ColumnType::Text);
        row.fields.reserve(def_->columns.size());
        for (size_t i = 0; i < def_->columns.size(); ++i)
            row.fields.push_back(
                st.Read(static_cast<SQLUSMALLINT>(i + first), def_->columns[i].type));
        rows_.push_back(std::move(row));
    }
    deleted_.assign(rows_.size(), false);
}

// Deleted rows stay in rows_ and are stepped over. If none is left, pos_ ends at rows_.size(), the
// end position. Like the other moves, this abandons a pending add or edit.
void RecordSet::MoveFirst() {
    mode_ = Mode::None;
    pos_ = 0;
    while (pos_ < static_cast<long>(rows_.size()) && deleted_[pos_])
        ++pos_;
}

void RecordSet::MoveLast() {
    mode_ = Mode::None;
    pos_ = static_cast<long>(rows_.size()) - 1;
    while (pos_ >= 0 && deleted_[pos_])
        --pos_;
    if (pos_ < 0) pos_ = static_cast<long>(rows_.size()); // nothing left: EOF
}

// With row 1 of rows 0 to 2 deleted, a move from 0 steps to 1, skips it and stops at 2. At the end
// position it stays put.
void RecordSet::MoveNext() {
    mode_ = Mode::None;
    if (pos_ < static_cast<long>(rows_.size())) ++pos_;
    while (pos_ < static_cast<long>(rows_.size()) && deleted_[pos_])
        ++pos_;
}

// Can stop at -1, the position before the first row; MoveNext from there reaches row 0 or the next
// one not deleted.
void RecordSet::MovePrev() {
    mode_ = Mode::None;
    if (pos_ >= 0) --pos_;
    while (pos_ >= 0 && deleted_[pos_])
        --pos_;
}

void RecordSet::CheckCurrent() const {
    if (!HasCurrent()) throw DbError(std::string("no current record in ") + def_->table);
}

void RecordSet::AddNew() {
    if (!db_) throw DbError(std::string("record set not open: ") + def_->table);
    mode_ = Mode::Add;
    buffer_.clear();
    for (const ColumnDef& c : def_->columns) {
        Value v;
        v.type = c.type;
        buffer_.push_back(v);
    }
    dirty_.assign(def_->columns.size(), false);
}

// Works on a copy, because rows_ must keep the values as read: WhereSameValues looks for the row
// by them, not by the new ones.
void RecordSet::Edit() {
    CheckCurrent();
    mode_ = Mode::Edit;
    buffer_ = rows_[pos_].fields;
    dirty_.assign(def_->columns.size(), false);
}

// Writes only the columns passed to Set. An added row is not put into rows_; it shows up after
// Requery. If the statement throws, the mode and buffer_ stay as they were.
void RecordSet::Update() {
    if (mode_ == Mode::None) throw DbError("update without add or edit");
    Statement st(*db_);
    std::string sql;
    if (mode_ == Mode::Add) {
        std::string names, marks;
        for (size_t i = 0; i < buffer_.size(); ++i) {
            // Columns that were not set are left out of the INSERT, so the database applies its
            // own defaults; with none set, DEFAULT VALUES is used.
            if (!dirty_[i]) continue;
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += db_->QuoteName(def_->columns[i].name);
            marks += "?";
            st.Bind(buffer_[i]);
        }
        sql = "INSERT INTO " + db_->QuoteName(def_->table) +
              (names.empty() ? std::string(" DEFAULT VALUES")
                             : " (" + names + ") VALUES (" + marks + ")");
    } else {
        CheckCurrent();
        std::string sets;
        for (size_t i = 0; i < buffer_.size(); ++i) {
            if (!dirty_[i]) continue;
            if (!sets.empty()) sets += ", ";
            sets += db_->QuoteName(def_->columns[i].name) + " = ?";
            st.Bind(buffer_[i]);
        }
        if (sets.empty()) {
            mode_ = Mode::None;
            return;
        }
        // The SET values were bound in the loop above and WhereCurrent binds its own now, which
        // matches the order of the marks in the text.
        sql = "UPDATE " + db_->QuoteName(def_->table) + " SET " + sets + WhereCurrent(st);
        // An update gives the row a new identity on some databases: read it
        // back so that the row is found again by a later edit or delete.
        if (!keyed_ && db_->RowIdentityMoves()) sql += " RETURNING " + db_->RowIdentity();
    }
    st.Execute(sql);
    if (mode_ == Mode::Edit) {
        if (!keyed_ && db_->RowIdentityMoves() && st.Fetch())
            rows_[pos_].identity = st.Read(1, ColumnType::Text);
        // Done only after the statement has succeeded, so that a later search by values uses what
        // the database now holds.
        rows_[pos_].fields = buffer_;
    }
    mode_ = Mode::None;
}

// By the key where the table has one; otherwise by the database's own row
// identity. A database with neither finds the row by every value as read
// (dates left out: drivers give them back in their own form), NULL as IS
// NULL, and only while no other row holds the same values.
// Mends rows lost or overwritten: finding a row of a table without a key by
// its values alone took every row that differed only in its dates, so that
// one edit or delete changed or removed them all.
template <typename St> std::string RecordSet::WhereCurrent(St& st) const {
    if (keyed_) {
        st.Bind(rows_[pos_].key);
        return " WHERE " + db_->QuoteName(def_->key) + " = ?";
    }
    if (!db_->RowIdentity().empty()) {
        st.Bind(rows_[pos_].identity);
        // The identity was read as text and is bound as text, so it is cast back to the column's
        // type for the comparison.
        return " WHERE " + db_->RowIdentity() + " = CAST(? AS " + db_->RowIdentityType() + ")";
    }
    if (CountSameValues() > 1)
        throw DbError(std::string("more than one row of ") + def_->table +
                      " holds the values of the current row");
    return WhereSameValues(st);
}

// The current row's values as read, dates left out, NULL as IS NULL.
template <typename St> std::string RecordSet::WhereSameValues(St& st) const {
    std::string where;
    for (size_t i = 0; i < def_->columns.size(); ++i) {
        const Value& v = rows_[pos_].fields[i];
        // In a table with nothing but date columns this leaves the clause empty. The count in
        // WhereCurrent then covers the whole table, and two rows are enough to make it throw.
        if (def_->columns[i].type == ColumnType::Date) continue;
        where += where.empty() ? " WHERE " : " AND ";
        if (v.null) {
            where += db_->QuoteName(def_->columns[i].name) + " IS NULL";
        } else {
            where += db_->QuoteName(def_->columns[i].name) + " = ?";
            st.Bind(v);
        }
    }
    return where;
}

long RecordSet::CountSameValues() const {
    // Uses a statement of its own, so its parameters do not mix with those already bound for the
    // caller's UPDATE or DELETE.
    Statement st(*db_);
    const std::string where = WhereSameValues(st);
    st.Execute("SELECT COUNT(*) FROM " + db_->QuoteName(def_->table) + where);
    return st.Fetch() ? st.Read(1, ColumnType::Long).number : 0;
}

void RecordSet::Delete() {
    CheckCurrent();
    mode_ = Mode::None;
    Statement st(*db_);
    const std::string where = WhereCurrent(st);
    st.Execute("DELETE FROM " + db_->QuoteName(def_->table) + where);
    // The row is only marked, and only once the database has accepted the delete. Positions of the
    // other rows do not shift, and pos_ stays here until the next move.
    deleted_[pos_] = true;
}

// During an add or edit this returns the pending value from buffer_, otherwise that of the current
// row. The reference points into that storage, so copy the value before moving on to Requery,
// AddNew or Close.
const Value& RecordSet::Get(const char* column) const {
    const size_t i = Index(column);
    if (mode_ != Mode::None) return buffer_[i];
    CheckCurrent();
    return rows_[pos_].fields[i];
}

int32_t RecordSet::GetLong(const char* column) const {
    return Get(column).number;
}

std::string RecordSet::GetText(const char* column) const {
    return Get(column).text;
}

void RecordSet::Set(const char* column, const Value& v) {
    if (mode_ == Mode::None) throw DbError("field set outside add or edit");
    const size_t i = Index(column);
    Value value = v;
    // The column's type wins over the type of the value passed in, because Bind chooses the SQL
    // type from it.
    value.type = def_->columns[i].type;
    if (!value.null && value.type == ColumnType::Text) value.text = CutText(StoredText(value.text));
    if (!value.null && value.type == ColumnType::WholeText)
        value.text = CutWhole(StoredText(value.text));
    buffer_[i] = std::move(value);
    // Marks the column for Update even when the new value equals the old one.
    dirty_[i] = true;
}

} // namespace jobdb
