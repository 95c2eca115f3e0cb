#pragma once

namespace velmor {

class Transaction;

namespace schema {

// Creates all seven tables and their indexes on a new file.
void createAll(Transaction& tx);
// Brings a file stored at version `from` up to the current tables, step by step.
void upgrade(Transaction& tx, int from);

}  // namespace schema
}  // namespace velmor
