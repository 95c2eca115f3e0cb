#pragma once

#include <QByteArray>
#include <QCoroTask>

namespace velmor::crypto {

struct MediaKeyMaterial {
    QByteArray key;    // 32 bytes
    QByteArray nonce;  // 12 bytes
};

struct MediaCiphertext {
    QByteArray bytes;  // ciphertext followed by the 16-byte tag: what is uploaded
    MediaKeyMaterial material;
};

// Encrypts one attachment under its own fresh AES-256-GCM key and nonce. Make one per attachment.
class MediaCipher {
public:
    // Both run on a worker thread; the caller resumes on its own thread.
    QCoro::Task<MediaCiphertext> encrypt(QByteArray fileBytes);
    // ArgumentError for a wrong key or nonce size or fewer than 16 bytes; AuthenticationError when
    // the bytes do not authenticate.
    QCoro::Task<QByteArray> decrypt(QByteArray uploaded, MediaKeyMaterial material);

    // The same work on the calling thread, for callers that already are on a worker.
    static MediaCiphertext encryptBlocking(const QByteArray& fileBytes);
    static QByteArray decryptBlocking(const QByteArray& uploaded, const MediaKeyMaterial& material);
};

}  // namespace velmor::crypto
