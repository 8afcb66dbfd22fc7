/*
 * Keeps users, invites, devices and revoked fingerprints in one SQLite connection and reports
 * failures as Korean text. A query method takes the mutex, builds a Statement from SQL and bound
 * values, steps it, and turns the step code into rows, an empty result or a Failure. The open call
 * must come first: it creates the tables that the later statements rely on. The mutex is not
 * recursive, so a method holding it must not call another one that locks; it also keeps a
 * statement, its error text, its change count and its last row id together.
 */
#include "net/control/control_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>

namespace varnel::net {

namespace {

using Value = std::variant<std::monostate, std::int64_t, std::string>;

// Reads the connection's most recent error, so call it under the lock and before another SQLite
// call on the same connection replaces that text.
Failure storeFailure(sqlite3* db, const char* what) {
  return Failure{std::string("데이터베이스 ") + what + " 실패: " + sqlite3_errmsg(db)};
}

// One prepared statement with its values bound in order; finalised when it ends.
class Statement {
 public:
  // Binds values to the question marks from left to right, so the order of the list must match the
  // SQL. A failed prepare leaves the handle null; step then reports SQLITE_ERROR, and callers take
  // their usual failure path with the prepare error still held by the connection.
  Statement(sqlite3* db, const char* sql, const std::vector<Value>& values) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
      statement_ = nullptr;
      return;
    }
    // SQLite numbers parameters from 1, while the column readers below count from 0.
    int index = 1;
    for (const Value& value : values) {
      if (const auto* number = std::get_if<std::int64_t>(&value)) {
        sqlite3_bind_int64(statement_, index, *number);
      } else if (const auto* text = std::get_if<std::string>(&value)) {
        // SQLITE_TRANSIENT makes SQLite copy the text. Callers pass a temporary list that dies
        // once the constructor returns, before the first step, so an uncopied pointer would
        // dangle.
        sqlite3_bind_text(statement_, index, text->data(), static_cast<int>(text->size()),
                          SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(statement_, index);
      }
      ++index;
    }
  }
  // Finalising a null handle does nothing, so a statement that failed to prepare ends the same
  // way.
  ~Statement() { sqlite3_finalize(statement_); }
  // Copying is off because two owners would finalise one handle twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return statement_ != nullptr; }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return statement_ == nullptr ? SQLITE_ERROR : sqlite3_step(statement_); }
  std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
  std::optional<std::int64_t> maybeInteger(int column) {
    // The type is checked first because SQLite converts NULL to the integer 0, which would turn an
    // absent time into the time 0.
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return integer(column);
  }
  std::string text(int column) {
    // Text is fetched before its size: the fetch may convert the column, and the byte count must
    // describe the converted form. Passing the size keeps embedded zero bytes.
    const unsigned char* bytes = sqlite3_column_text(statement_, column);
    int size = sqlite3_column_bytes(statement_, column);
    return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes), size);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Runs a statement that yields no rows; a returned row would count as failure. Success means the
// SQL ran, not that a row matched: updating or deleting an unknown id also succeeds.
base::Result<void, Failure> execute(sqlite3* db, const char* sql, const std::vector<Value>& values) {
  Statement statement(db, sql, values);
  if (statement.step() != SQLITE_DONE) return storeFailure(db, "쓰기");
  return {};
}

// Maps an absent time to the variant's empty state, which Statement binds as NULL; maybeInteger
// reverses this on reading.
Value optionalValue(const std::optional<std::int64_t>& value) {
  if (!value) return std::monostate{};
  return *value;
}

// The order here fixes the column numbers in readNode: id is 0 and window_key is 11. Add a column
// at the end, or renumber the reader with it.
constexpr const char* kNodeColumns =
    "id, user_id, hostname, os, hardware, address, fingerprint, poll_key, expiry, last_seen, created,"
    " window_key";

// Needs a statement whose last step gave SQLITE_ROW and whose query selects kNodeColumns.
// Designated initialisers must follow the struct's field order, not the column order, which is why
// column 11 is read before column 8.
StoreNode readNode(Statement& s) {
  return StoreNode{.id = static_cast<std::uint64_t>(s.integer(0)),
                   .user = s.integer(1),
                   .hostname = s.text(2),
                   .os = s.text(3),
                   .hardware = s.text(4),
                   .address = s.text(5),
                   .fingerprint = s.text(6),
                   .pollKey = s.text(7),
                   .window = s.text(11),
                   .expiry = s.maybeInteger(8),
                   .lastSeen = s.maybeInteger(9),
                   .created = s.integer(10)};
}

// Reads by position, with the same contract toward kInviteColumns as readNode has toward its list.
// Any nonzero used value becomes true.
StoreInvite readInvite(Statement& s) {
  return StoreInvite{.id = s.integer(0),
                     .user = s.integer(1),
                     .keyID = s.text(2),
                     .enrollKey = s.text(3),
                     .pollKey = s.text(4),
                     .expires = s.integer(5),
                     .used = s.integer(6) != 0};
}

constexpr const char* kInviteColumns = "id, user_id, key_id, enroll_key, poll_key, expires, used";

}  // namespace

// Prepares the file, connects, creates what is absent and adds the later column, so it handles a
// new database and an existing one alike. A failure at any checked step returns no store.
base::Result<std::unique_ptr<ControlStore>, Failure> ControlStore::open(
    const std::filesystem::path& file) {
  // The database holds the keys that check enrollments and polls: owner-only from the
  // start (SQLite gives its journal files the database's permissions).
  if (int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  ::chmod(file.c_str(), 0600);
  sqlite3* db = nullptr;
  int opened = sqlite3_open_v2(file.c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                               nullptr);
  // SQLite can hand back a connection even when opening fails. It carries the error text and still
  // has to be closed; it is null when memory for it ran out, hence the fallback message.
  if (opened != SQLITE_OK) {
    Failure failure{std::string("데이터베이스를 열지 못했어요: ") +
                    (db != nullptr ? sqlite3_errmsg(db) : "메모리 부족")};
    sqlite3_close(db);
    return failure;
  }
  // The store owns the connection from here on, so the early returns below close it through the
  // destructor. The constructor is private, which rules out make_unique.
  std::unique_ptr<ControlStore> store(new ControlStore(db));
  // When another connection holds a lock, SQLite retries for up to 5000 ms before reporting busy.
  sqlite3_busy_timeout(db, 5000);
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA foreign_keys=ON;"
      "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " name TEXT NOT NULL UNIQUE);"
      "CREATE TABLE IF NOT EXISTS invites (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
      " key_id TEXT NOT NULL UNIQUE, enroll_key TEXT NOT NULL, poll_key TEXT NOT NULL,"
      " expires INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS nodes (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " user_id INTEGER NOT NULL REFERENCES users(id),"
      " hostname TEXT NOT NULL, os TEXT NOT NULL, hardware TEXT NOT NULL,"
      " address TEXT NOT NULL, fingerprint TEXT NOT NULL, poll_key TEXT NOT NULL,"
      " expiry INTEGER, last_seen INTEGER, created INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS revoked (fingerprint TEXT PRIMARY KEY);";
  char* error = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied into the Failure before being freed.
    Failure failure{std::string("데이터베이스를 준비하지 못했어요: ") + (error ? error : "")};
    sqlite3_free(error);
    return failure;
  }
  // Databases made before devices registered window keys gain the column; one that has it
  // already refuses the change, which is what is wanted.
  bool hasWindowKey = false;
  {
    // Column 1 of table_info is the column's name. The inner block finalises this statement before
    // the table is altered.
    Statement columns(db, "PRAGMA table_info(nodes)", {});
    while (columns.step() == SQLITE_ROW) hasWindowKey = hasWindowKey || columns.text(1) == "window_key";
  }
  // A new database takes this path too, since the CREATE TABLE above does not list window_key.
  // SQLite demands a non-null default when a NOT NULL column is added to a table.
  if (!hasWindowKey &&
      sqlite3_exec(db, "ALTER TABLE nodes ADD COLUMN window_key TEXT NOT NULL DEFAULT ''", nullptr,
                   nullptr, &error) != SQLITE_OK) {
    Failure failure{std::string("데이터베이스를 준비하지 못했어요: ") + (error ? error : "")};
    sqlite3_free(error);
    return failure;
  }
  return store;
}

// Statements are locals of the methods, so none is left open here; sqlite3_close would refuse to
// close a connection that still had one.
ControlStore::~ControlStore() { sqlite3_close(db_); }

std::string ControlStore::addressOf(std::uint64_t id) {
  // 100.64.0.0 + id + 1, inside the /10 (ids beyond it wrap into the range's low end never
  // happen: four million devices on one control server).
  std::uint32_t base = (100u << 24) | (64u << 16);
  std::uint32_t address = base + static_cast<std::uint32_t>((id + 1) & 0x3FFFFF);
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Keeps a missing user apart from a failed read: a row gives the user, SQLITE_DONE gives an empty
// optional, and any other code gives a Failure. The lookups by invite key id and by device id
// follow the same pattern.
base::Result<std::optional<StoreUser>, Failure> ControlStore::userByName(const std::string& name) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT id, name FROM users WHERE name = ?", {name});
  int step = s.step();
  if (step == SQLITE_ROW) return std::optional<StoreUser>(StoreUser{s.integer(0), s.text(1)});
  if (step == SQLITE_DONE) return std::optional<StoreUser>();
  return storeFailure(db_, "읽기");
}

// A name already taken breaks the UNIQUE rule and returns a Failure.
base::Result<StoreUser, Failure> ControlStore::createUser(const std::string& name) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT INTO users (name) VALUES (?)", {name});
  if (s.step() != SQLITE_DONE) return storeFailure(db_, "쓰기");
  // The row id is per connection, so it has to be read under the lock that covered the insert;
  // another thread's insert would replace it.
  return StoreUser{sqlite3_last_insert_rowid(db_), name};
}

base::Result<std::vector<StoreUser>, Failure> ControlStore::users() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT id, name FROM users ORDER BY id", {});
  std::vector<StoreUser> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) out.push_back({s.integer(0), s.text(1)});
  // The loop also ends on an error, so the last code is checked; otherwise a read that broke off
  // halfway would pass for a complete list.
  if (step != SQLITE_DONE) return storeFailure(db_, "읽기");
  return out;
}

// Takes the user's invites along by cascade. It fails while the user still has devices, so delete
// those first.
base::Result<void, Failure> ControlStore::deleteUser(std::int64_t id) {
  std::lock_guard lock(mutex_);
  return execute(db_, "DELETE FROM users WHERE id = ?", {id});
}

// Ignores the id and used fields of its argument: the database picks the id and the invite starts
// unused. A repeated key id returns a Failure.
base::Result<std::int64_t, Failure> ControlStore::addInvite(const StoreInvite& invite) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "INSERT INTO invites (user_id, key_id, enroll_key, poll_key, expires, used)"
              " VALUES (?, ?, ?, ?, ?, 0)",
              {invite.user, invite.keyID, invite.enrollKey, invite.pollKey, invite.expires});
  if (s.step() != SQLITE_DONE) return storeFailure(db_, "쓰기");
  return std::int64_t{sqlite3_last_insert_rowid(db_)};
}

base::Result<std::vector<StoreInvite>, Failure> ControlStore::invites() {
  std::lock_guard lock(mutex_);
  // The joined string lives until the end of this declaration, which is long enough because the
  // constructor prepares the SQL and SQLite keeps its own copy.
  Statement s(db_, (std::string("SELECT ") + kInviteColumns + " FROM invites ORDER BY id").c_str(), {});
  std::vector<StoreInvite> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) out.push_back(readInvite(s));
  if (step != SQLITE_DONE) return storeFailure(db_, "읽기");
  return out;
}

base::Result<std::optional<StoreInvite>, Failure> ControlStore::inviteByKeyID(const std::string& keyID) {
  std::lock_guard lock(mutex_);
  Statement s(db_, (std::string("SELECT ") + kInviteColumns + " FROM invites WHERE key_id = ?").c_str(),
              {keyID});
  int step = s.step();
  if (step == SQLITE_ROW) return std::optional<StoreInvite>(readInvite(s));
  if (step == SQLITE_DONE) return std::optional<StoreInvite>();
  return storeFailure(db_, "읽기");
}

// Check and mark are one UPDATE, so nothing can slip between them. With expires at 5000, a call at
// 4999 succeeds and one at 5000 gets false; 0 skips the time check. A second call on the same id
// finds used = 1 and gets false, as does an unknown id.
base::Result<bool, Failure> ControlStore::consumeInvite(std::int64_t id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "UPDATE invites SET used = 1 WHERE id = ? AND used = 0 AND (expires = 0 OR expires > ?)",
              {id, now});
  if (s.step() != SQLITE_DONE) return storeFailure(db_, "쓰기");
  // Counts the rows changed by the UPDATE just run, so it must be read before another write on
  // this connection.
  return sqlite3_changes(db_) == 1;
}

// Leaves the used mark alone, so a later expiry does not revive a consumed invite. An expiry of 0
// removes the limit.
base::Result<void, Failure> ControlStore::setInviteExpiry(std::int64_t id, std::int64_t expires) {
  std::lock_guard lock(mutex_);
  return execute(db_, "UPDATE invites SET expires = ? WHERE id = ?", {expires, id});
}

base::Result<void, Failure> ControlStore::deleteInvite(std::int64_t id) {
  std::lock_guard lock(mutex_);
  return execute(db_, "DELETE FROM invites WHERE id = ?", {id});
}

// Inserts the row first, because the address is derived from the id the insert yields, then fills
// the address in. One transaction covers both writes, so other connections do not see a device
// with its placeholder address. The id and address passed in are overwritten.
base::Result<StoreNode, Failure> ControlStore::addNode(StoreNode node) {
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not between the two writes.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return storeFailure(db_, "쓰기");
  }
  Statement s(db_,
              "INSERT INTO nodes (user_id, hostname, os, hardware, address, fingerprint, poll_key,"
              " expiry, last_seen, created) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?, ?)",
              {node.user, node.hostname, node.os, node.hardware, node.fingerprint, node.pollKey,
               optionalValue(node.expiry), optionalValue(node.lastSeen), node.created});
  if (s.step() != SQLITE_DONE) {
    // The error text is captured before ROLLBACK, which would replace it. The rollback itself
    // matters because a transaction left open would make the next BEGIN fail.
    Failure failure = storeFailure(db_, "쓰기");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return failure;
  }
  node.id = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_));
  node.address = addressOf(node.id);
  Statement address(db_, "UPDATE nodes SET address = ? WHERE id = ?",
                    {node.address, static_cast<std::int64_t>(node.id)});
  if (address.step() != SQLITE_DONE ||
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Failure failure = storeFailure(db_, "쓰기");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return failure;
  }
  return node;
}

// The id is cast because SQLite integers are signed 64-bit, as in the other device updates.
base::Result<void, Failure> ControlStore::setFingerprint(std::uint64_t id, const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  return execute(db_, "UPDATE nodes SET fingerprint = ? WHERE id = ?",
                 {fingerprint, static_cast<std::int64_t>(id)});
}

base::Result<std::vector<StoreNode>, Failure> ControlStore::nodes() {
  std::lock_guard lock(mutex_);
  Statement s(db_, (std::string("SELECT ") + kNodeColumns + " FROM nodes ORDER BY id").c_str(), {});
  std::vector<StoreNode> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) out.push_back(readNode(s));
  if (step != SQLITE_DONE) return storeFailure(db_, "읽기");
  return out;
}

// A user without devices and an unknown user both give an empty list, not a Failure.
base::Result<std::vector<StoreNode>, Failure> ControlStore::nodesOf(std::int64_t user) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              (std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE user_id = ? ORDER BY id").c_str(),
              {user});
  std::vector<StoreNode> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) out.push_back(readNode(s));
  if (step != SQLITE_DONE) return storeFailure(db_, "읽기");
  return out;
}

base::Result<std::optional<StoreNode>, Failure> ControlStore::node(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, (std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE id = ?").c_str(),
              {static_cast<std::int64_t>(id)});
  int step = s.step();
  if (step == SQLITE_ROW) return std::optional<StoreNode>(readNode(s));
  if (step == SQLITE_DONE) return std::optional<StoreNode>();
  return storeFailure(db_, "읽기");
}

// An absent expiry is stored as NULL and reads back as absent, which removes the limit.
base::Result<void, Failure> ControlStore::setExpiry(std::uint64_t id, std::optional<std::int64_t> expiry) {
  std::lock_guard lock(mutex_);
  return execute(db_, "UPDATE nodes SET expiry = ? WHERE id = ?",
                 {optionalValue(expiry), static_cast<std::int64_t>(id)});
}

base::Result<void, Failure> ControlStore::setLastSeen(std::uint64_t id, std::int64_t when) {
  std::lock_guard lock(mutex_);
  return execute(db_, "UPDATE nodes SET last_seen = ? WHERE id = ?",
                 {when, static_cast<std::int64_t>(id)});
}

// The insert in addNode leaves window_key out, so a device's key reaches the database through this
// update.
base::Result<void, Failure> ControlStore::setWindowKey(std::uint64_t id, const std::string& key) {
  std::lock_guard lock(mutex_);
  return execute(db_, "UPDATE nodes SET window_key = ? WHERE id = ?",
                 {key, static_cast<std::int64_t>(id)});
}

// Does not touch the revoked table. To keep the certificate refused, pass its fingerprint to
// addRevoked as well, and read it before the row is gone.
base::Result<void, Failure> ControlStore::deleteNode(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return execute(db_, "DELETE FROM nodes WHERE id = ?", {static_cast<std::int64_t>(id)});
}

// Revoking the same fingerprint again succeeds and changes nothing, so callers may repeat it.
base::Result<void, Failure> ControlStore::addRevoked(const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  return execute(db_, "INSERT OR IGNORE INTO revoked (fingerprint) VALUES (?)", {fingerprint});
}

base::Result<std::vector<std::string>, Failure> ControlStore::revoked() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT fingerprint FROM revoked ORDER BY fingerprint", {});
  std::vector<std::string> out;
  int step;
  while ((step = s.step()) == SQLITE_ROW) out.push_back(s.text(0));
  if (step != SQLITE_DONE) return storeFailure(db_, "읽기");
  return out;
}

}  // namespace varnel::net
