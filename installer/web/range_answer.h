#pragma once

// What an answer means for the file a download writes: the web client's file sink asks, the
// resume policy in resumable_download.cpp answers.

#include <cstdint>
#include <string>

#include "http_stream.h"
#include "web/web_client.h"

namespace Kestrin::Web {

struct AnswerForFile {
    enum Kind {
        Keep,      // an error answer to a range request: the part already there stays
        Continue,  // the rest of the same file: bytes land at `from`
        Fresh,     // the whole file (or an error page where nothing was kept): from byte 0
        Mismatch,  // a range that does not continue the file: start afresh, and fail this try
    };
    Kind kind = Fresh;
    int64_t from = 0;
    int64_t total = -1;
    std::string validator;
    std::string reason;  // for Mismatch: the technical line
};

// `resuming`: the request asked for the bytes from partial.size on.
AnswerForFile JudgeAnswer(const PartialDownload& partial, bool resuming,
                          const Platform::ResponseHeader* header);

}  // namespace Kestrin::Web
