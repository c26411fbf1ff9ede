#pragma once
// A small record-set layer over the plain ODBC API.
//
// OdbcDatabase holds one connection, opened from a connect string without
// any dialog. A RecordSet is one table: its bound columns in binding order
// plus a key column that identifies the row for edit, update and delete.
// A table laid out without that key column (only the bound columns) is
// still served: its rows are then identified by their own values as read. A selection is the table,
// a Filter and a sort column; every value of a filter is a bound parameter, so no statement text is
// ever made from data. Opening or requerying reads the selected rows into the set; the set then
// moves first, last, next and previous over them. AddNew/Edit start a change of the field values,
// Update writes it (INSERT of the fields that were set, or UPDATE by key), Delete removes the
// current row by its key. Identifiers are quoted with the driver's quote character.
//
// Failures throw DbError, which carries the driver's diagnostic text.
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace jobdb {

class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text holds at most kMaxTextChars characters; WholeText keeps a whole
// text (a file name the record holds in full, up to kMaxWholeTextBytes).
enum class ColumnType { Long, Text, WholeText, Date };

constexpr size_t kMaxTextChars = 255;
constexpr size_t kMaxWholeTextBytes = 4096;

// A caller's 8-bit text as it is stored: the caller's texts are UTF-8 (the
// system's file-name encoding); every byte that is not part of a valid
// UTF-8 sequence is written as the four characters "\xHH" (upper-case
// hexadecimal), so that both databases store and give back the same text.
// Mends refused or corrupted rows: a database that keeps its texts as UTF-8
// refuses such bytes, or stores something else than it gives back.
std::string StoredText(std::string_view raw);

struct Timestamp {
    int16_t year = 0;
    uint16_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool operator==(const Timestamp&) const = default;
};

// One column value; `null` is the SQL NULL.
struct Value {
    ColumnType type = ColumnType::Long;
    bool null = true;
    int32_t number = 0;
    std::string text;
    Timestamp date;

    static Value Long(int32_t v) {
        Value r;
        r.type = ColumnType::Long;
        r.null = false;
        r.number = v;
        return r;
    }
    static Value Text(std::string v);      // stored form, cut to kMaxTextChars
    static Value WholeText(std::string v); // stored form, not cut
    static Value Date(const Timestamp& v) {
        Value r;
        r.type = ColumnType::Date;
        r.null = false;
        r.date = v;
        return r;
    }
};

struct ColumnDef {
    const char* name;
    ColumnType type;
};

struct TableDef {
    const char* table;
    const char* key; // surrogate or natural key column; a table may lack it
    std::vector<ColumnDef> columns;
};

// A condition: column = value terms joined by AND or OR (empty: all rows).
struct Filter {
    enum class Join { And, Or };
    struct Term {
        std::string column;
        Value value;
    };
    Join join = Join::And;
    std::vector<Term> terms;

    static Filter None() { return {}; }
    static Filter Eq(std::string column, Value value) {
        Filter f;
        f.terms.push_back({std::move(column), std::move(value)});
        return f;
    }
    Filter& Add(std::string column, Value value) {
        terms.push_back({std::move(column), std::move(value)});
        return *this;
    }
};

class OdbcDatabase {
public:
    OdbcDatabase() = default;
    ~OdbcDatabase();
    OdbcDatabase(const OdbcDatabase&) = delete;
    OdbcDatabase& operator=(const OdbcDatabase&) = delete;

    void Open(const std::string& connect); // throws DbError
    void Close() noexcept;
    bool IsOpen() const { return dbc_ != SQL_NULL_HDBC; }
    SQLHDBC Handle() const { return dbc_; }
    const std::string& Quote() const { return quote_; }
    std::string QuoteName(const std::string& name) const;
    // Runs a statement that carries no data (schema upkeep); throws DbError.
    void Execute(const std::string& sql);
    // True when the table has the column (the driver's catalogue); throws
    // DbError.
    bool HasColumn(const std::string& table, const std::string& column);
    // The database's own identity of a row (SQLite's rowid, PostgreSQL's
    // ctid) and the type a bound text is cast to for it; empty when the
    // database has none that is known here.
    const std::string& RowIdentity() const { return rowIdentity_; }
    const std::string& RowIdentityType() const { return rowIdentityType_; }
    // Whether an update moves the row to a new identity (PostgreSQL).
    bool RowIdentityMoves() const { return rowIdentityMoves_; }

    // Transactions over every set of this connection.
    void BeginTrans();
    void CommitTrans();
    void Rollback() noexcept;

private:
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    std::string quote_ = "\"";
    std::string rowIdentity_, rowIdentityType_;
    bool rowIdentityMoves_ = false;
};

class RecordSet {
public:
    explicit RecordSet(const TableDef& def) : def_(&def) {}
    virtual ~RecordSet() = default;
    RecordSet(const RecordSet&) = delete;
    RecordSet& operator=(const RecordSet&) = delete;

    const TableDef& Def() const { return *def_; }
    // Binds the set to another layout of its table; only while it is closed.
    void UseDef(const TableDef& def);
    void SetFilter(Filter f) { filter_ = std::move(f); }
    void SetSort(std::string column) { sort_ = std::move(column); }

    bool IsOpen() const { return db_ != nullptr; }
    void Open(OdbcDatabase& db); // runs the selection
    // Opens the set for adding rows only: nothing is read.
    void OpenForAdding(OdbcDatabase& db);
    void Requery();
    void Close() noexcept;

    bool IsBOF() const { return rows_.empty() || pos_ < 0; }
    bool IsEOF() const { return rows_.empty() || pos_ >= static_cast<long>(rows_.size()); }
    bool HasCurrent() const { return !IsBOF() && !IsEOF() && !deleted_[pos_]; }
    void MoveFirst();
    void MoveLast();
    void MoveNext();
    void MovePrev();

    void AddNew();
    void Edit();
    void Update();
    void CancelUpdate() { mode_ = Mode::None; }
    void Delete();

    // Field access by column name: the current row, or the row being added
    // or edited.
    const Value& Get(const char* column) const;
    int32_t GetLong(const char* column) const;
    std::string GetText(const char* column) const;
    void Set(const char* column, const Value& v);
    void SetLong(const char* column, int32_t v) { Set(column, Value::Long(v)); }
    void SetText(const char* column, const std::string& v) { Set(column, Value::Text(v)); }

private:
    enum class Mode { None, Add, Edit };
    size_t Index(const char* column) const;
    void Select();
    void CheckCurrent() const;
    void FindKey(OdbcDatabase& db);
    // The WHERE clause that names the current row, its values bound to `st`.
    template <typename St> std::string WhereCurrent(St& st) const;
    template <typename St> std::string WhereSameValues(St& st) const;
    // Without a key or row identity: the number of rows that hold the
    // current row's values (dates left out).
    long CountSameValues() const;

    const TableDef* def_;
    OdbcDatabase* db_ = nullptr;
    // Whether the table has the key column; without it rows are found by
    // their values.
    bool keyed_ = true;
    Filter filter_;
    std::string sort_;
    struct Row {
        Value key;
        Value identity; // the database's row identity, read as text
        std::vector<Value> fields;
    };
    std::vector<Row> rows_;
    std::vector<bool> deleted_;
    long pos_ = 0;
    Mode mode_ = Mode::None;
    std::vector<Value> buffer_;
    std::vector<bool> dirty_;
};

} // namespace jobdb
