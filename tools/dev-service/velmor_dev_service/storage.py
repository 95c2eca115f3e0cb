"""The service's state in one SQLite file. Every statement binds its values."""

import os
import secrets
import sqlite3
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Iterator, Optional

SCHEMA_VERSION = 1

_SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  created_at REAL NOT NULL,
  avatar BLOB,
  avatar_type TEXT
);
CREATE TABLE IF NOT EXISTS bindings (
  type TEXT NOT NULL,
  value TEXT NOT NULL,
  masked TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (type, value)
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  identity_key TEXT NOT NULL,
  registration_id INTEGER NOT NULL,
  push_token TEXT,
  created_at REAL NOT NULL,
  last_seen REAL,
  prekeys_at REAL
);
CREATE TABLE IF NOT EXISTS prekeys (
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('one_time', 'signed', 'kyber')),
  key_id INTEGER NOT NULL,
  public_key TEXT NOT NULL,
  signature TEXT,
  PRIMARY KEY (device_id, kind, key_id)
);
CREATE TABLE IF NOT EXISTS challenges (
  id TEXT PRIMARY KEY,
  channel TEXT NOT NULL,
  destination TEXT NOT NULL,
  masked TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at REAL NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS proofs (
  token_hash TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  value TEXT NOT NULL,
  masked TEXT NOT NULL,
  expires_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS link_codes (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL CHECK (type IN ('dm', 'group', 'channel')),
  title TEXT,
  dm_key TEXT UNIQUE,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  avatar BLOB,
  avatar_type TEXT
);
CREATE TABLE IF NOT EXISTS members (
  position INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('owner', 'admin', 'member')),
  UNIQUE (conversation_id, user_id)
);
CREATE INDEX IF NOT EXISTS members_by_user ON members(user_id);
CREATE TABLE IF NOT EXISTS envelopes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  envelope_type TEXT NOT NULL,
  sender_user_id TEXT NOT NULL,
  sender_device_id TEXT NOT NULL,
  ciphertext TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS envelopes_by_conversation ON envelopes(conversation_id, seq);
CREATE TABLE IF NOT EXISTS media (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  content_type TEXT,
  max_bytes INTEGER NOT NULL,
  status TEXT NOT NULL,
  content BLOB,
  size INTEGER,
  created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS backups (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  max_bytes INTEGER NOT NULL,
  status TEXT NOT NULL,
  content BLOB,
  size INTEGER,
  created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS oauth_codes (
  code_hash TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  nonce TEXT,
  subject TEXT NOT NULL,
  email TEXT NOT NULL,
  expires_at REAL NOT NULL,
  used INTEGER NOT NULL DEFAULT 0
);
"""


class Storage:
    """One connection, used from the event loop's thread only; each write is one transaction."""

    def __init__(self, path: Path):
        self._path = path.resolve()
        path.parent.mkdir(parents=True, exist_ok=True)
        # Owner-only: it holds addresses, public keys and sealed envelopes.
        os.close(os.open(path, os.O_RDWR | os.O_CREAT, 0o600))
        self._db = sqlite3.connect(str(path), isolation_level=None, check_same_thread=False)
        self._db.row_factory = sqlite3.Row
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA synchronous=NORMAL")
        self._db.execute("PRAGMA foreign_keys=ON")
        self._db.execute("PRAGMA busy_timeout=5000")
        self._db.executescript(_SCHEMA)
        version = self.meta("schema_version")
        if version is None:
            self.set_meta("schema_version", str(SCHEMA_VERSION))
        elif int(version) != SCHEMA_VERSION:
            raise RuntimeError("state file has an unknown schema version")

    def close(self) -> None:
        self._db.close()

    @contextmanager
    def open_content(self, table: str, rowid: int) -> Iterator[sqlite3.Blob]:
        """The content of one stored item, to read in pieces; on its own read-only connection, so a
        download in progress sees one snapshot and holds up nothing the service writes."""
        db = sqlite3.connect(f"{self._path.as_uri()}?mode=ro", uri=True, check_same_thread=False)
        try:
            with db.blobopen(table, "content", rowid, readonly=True) as blob:
                yield blob
        finally:
            db.close()

    @contextmanager
    def transaction(self) -> Iterator[None]:
        if self._db.in_transaction:
            yield
            return
        self._db.execute("BEGIN IMMEDIATE")
        try:
            yield
        except BaseException:
            self._db.execute("ROLLBACK")
            raise
        self._db.execute("COMMIT")

    def one(self, sql: str, params: tuple = ()) -> Optional[sqlite3.Row]:
        return self._db.execute(sql, params).fetchone()

    def all(self, sql: str, params: tuple = ()) -> list:
        return self._db.execute(sql, params).fetchall()

    def run(self, sql: str, params: tuple = ()) -> sqlite3.Cursor:
        return self._db.execute(sql, params)

    def value(self, sql: str, params: tuple = ()) -> Any:
        row = self.one(sql, params)
        return None if row is None else row[0]

    def meta(self, key: str) -> Optional[str]:
        return self.value("SELECT value FROM meta WHERE key = ?", (key,))

    def set_meta(self, key: str, value: str) -> None:
        self.run("INSERT INTO meta(key, value) VALUES (?, ?) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value", (key, value))

    def secret(self, key: str) -> str:
        """A random server-side secret, made once and kept across restarts."""
        with self.transaction():
            value = self.meta(key)
            if value is None:
                value = secrets.token_urlsafe(32)
                self.set_meta(key, value)
        return value

    # --- lookups used in several places ---

    def user(self, user_id: str) -> Optional[sqlite3.Row]:
        return self.one("SELECT * FROM users WHERE id = ?", (user_id,))

    def user_by_username(self, username: str) -> Optional[sqlite3.Row]:
        return self.one("SELECT * FROM users WHERE username = ?", (username,))

    def device_by_token_hash(self, token_hash: str) -> Optional[sqlite3.Row]:
        return self.one("SELECT * FROM devices WHERE token_hash = ?", (token_hash,))

    def membership(self, conversation_id: str, user_id: str) -> Optional[sqlite3.Row]:
        return self.one(
            "SELECT m.role, c.type FROM members m JOIN conversations c ON c.id = m.conversation_id "
            "WHERE m.conversation_id = ? AND m.user_id = ?", (conversation_id, user_id))

    def member_ids(self, conversation_id: str) -> list:
        return [r[0] for r in self.all(
            "SELECT user_id FROM members WHERE conversation_id = ? ORDER BY position",
            (conversation_id,))]

    def key_device(self, user_id: str) -> Optional[sqlite3.Row]:
        """The device whose keys stand for the user: the one that uploaded pre-keys last."""
        return self.one(
            "SELECT * FROM devices WHERE user_id = ? AND prekeys_at IS NOT NULL "
            "ORDER BY prekeys_at DESC, created_at DESC LIMIT 1", (user_id,))

    def share_conversation(self, user_a: str, user_b: str) -> bool:
        return self.one(
            "SELECT 1 FROM members a JOIN members b ON a.conversation_id = b.conversation_id "
            "WHERE a.user_id = ? AND b.user_id = ? LIMIT 1", (user_a, user_b)) is not None
