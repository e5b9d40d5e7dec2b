#pragma once
// Internal to core/http: the I/O thread that runs curl's multi interface for every Client.
#include <memory>
#include <string>
#include <vector>

#include "core/http/client.hpp"

namespace wallpaper_core::http::detail {

struct TransferJob {
    ClientOptions options;
    std::vector<std::string> connect_to;
    std::string ca_file;
    Request request;
    BodySink sink;
    FetchDone done;
};

class Transport {
public:
    // The process-wide transport, started on first call.
    static Result<Transport*> instance();

    // Queues a transfer; everything about it happens on the I/O thread from here on.
    virtual void submit(TransferJob job) = 0;

protected:
    ~Transport() = default;
};

}  // namespace wallpaper_core::http::detail
