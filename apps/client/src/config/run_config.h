#pragma once

#include <QString>

namespace velmor {

// The service base URL of this build (VELMOR_API_BASE).
QString kApiBase();
// The OAuth client identifier and support address of this build.
QString kOAuthClientId();
QString kSupportEmail();

// Fails with StateError("Release VELMOR_API_BASE must be an https URL") unless the base URL has the
// scheme https and a host.
void assertReleaseApiBase();
void assertReleaseApiBase(const QString& apiBase);

// VELMOR_PROFILE trimmed; "default" when unset or blank. Read once per process.
QString kDevProfile();
// For tests and tools: the profile rule over a given environment value.
QString devProfileFrom(const QString& environmentValue);

// Secret-store key scoped to the profile ("key" under default, "key.<profile>" otherwise).
QString profileKey(const QString& key);
QString profileKey(const QString& key, const QString& profile);

// File or folder name scoped to the profile ("velmor_local_<cleaned>.sqlite").
QString profileDbFileName(const QString& name);
QString profileDbFileName(const QString& name, const QString& profile);

// The per-user application-support folder (created when missing).
QString appSupportDir();

}  // namespace velmor
