// Host framework: the HTTP(S) client, on libcurl (an easy handle per client, reused for its
// connections).
#include <VxHost/HttpClient.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

namespace VxHost
{

namespace
{

// Runs HTTP requests whose answers go to memory, and downloads whose answers go to a file that a
// later call can resume. Both fill a Transfer on the stack, let Prepare reset the curl handle and
// point its callbacks at that Transfer, add their own options and then call Perform, which turns a
// curl failure into result.error. The order matters because the reset wipes options set earlier.
// Calls share the handle without a lock, and libcurl allows one thread at a time on it, so a
// client serves one call at a time.
std::once_flag curlInit;

struct Transfer
{
    CURL* curl = nullptr;
    HttpResult* result = nullptr;
    size_t maxBody = 0;
    // Download: the file, where it started, and whether the answer's status was looked at.
    int fd = -1;
    k64u offset = 0;
    bool statusSeen = false;
    // Starts true for a download and turns false when the status is neither 200 nor 206, so an
    // error answer lands in the body instead of the file.
    bool toFile = false;
    const std::atomic<bool>* stop = nullptr;
    const std::function<void(k64u)>* progress = nullptr;
    std::string fileError;
};

size_t AppendBody(Transfer& t, const char* data, size_t size)
{
    // The limit is checked before appending, so a chunk that would pass it is refused whole: with
    // maxBody 100 and 90 bytes held, 10 more fit but 11 end the transfer. Returning fewer bytes
    // than offered makes libcurl abort.
    if (t.result->body.size() + size > t.maxBody)
    {
        t.result->tooLarge = true;
        return 0;
    }
    t.result->body.append(data, size);
    return size;
}

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (!t.toFile)
    {
        return AppendBody(t, data, bytes);
    }
    // The status is known once body bytes arrive, so the first chunk decides, before anything is
    // written, whether the file is continued, restarted or left alone.
    if (!t.statusSeen)
    {
        t.statusSeen = true;
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        t.toFile = status == 200 || status == 206;
        if (status == 200 && t.offset > 0)
        {
            // The server sends the whole file: what is there goes.
            if (ftruncate(t.fd, 0) != 0 || lseek(t.fd, 0, SEEK_SET) != 0)
            {
                t.fileError = std::strerror(errno);
                return 0;
            }
            // Progress is offset plus written: a 1000-byte file with 500 new bytes reports 1500
            // after a 206, but 500 after a 200, which starts over.
            t.offset = 0;
        }
        if (!t.toFile)
        {
            return AppendBody(t, data, bytes);
        }
    }
    size_t done = 0;
    while (done < bytes)
    {
        ssize_t n = ::write(t.fd, data + done, bytes - done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            t.fileError = std::strerror(errno);
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    t.result->written += bytes;
    if (t.progress != nullptr && *t.progress)
    {
        (*t.progress)(t.offset + t.result->written);
    }
    return bytes;
}

// Called by libcurl about once a second also while no byte arrives: a download's caller hears of
// it too, so that it can decide to stop a transfer that stalls.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const Transfer& t = *static_cast<const Transfer*>(user);
    if (t.toFile && t.progress != nullptr && *t.progress)
    {
        (*t.progress)(t.offset + t.result->written);
    }
    // A nonzero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which Perform reports
    // as "stopped".
    return (t.stop != nullptr && t.stop->load()) ? 1 : 0;
}

} // namespace

struct HttpClient::Impl
{
    HttpClientOptions options;
    CURL* curl = nullptr;

    // The handle as every request starts: limits, TLS and the callbacks, nothing of the last one.
    void Prepare(Transfer& t, const std::string& url, curl_slist* headers)
    {
        // The reset drops the options but keeps open connections, so the next request to the same
        // host can reuse one.
        curl_easy_reset(curl);
        t.curl = curl;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.stallBytesPerSecond);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stallSeconds);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.caFile.empty())
        {
            curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        // A download's own stop flag takes the place of the client-wide one, which counts only
        // when none was given.
        if (t.stop == nullptr)
        {
            t.stop = options.stop;
        }
        // libcurl leaves the progress callback uncalled unless NOPROGRESS is 0, and the stop flag
        // is read only there.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    }

    void Perform(Transfer& t, HttpResult& result)
    {
        char reason[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, reason);
        CURLcode code = curl_easy_perform(curl);
        // Read on failure too, so a broken transfer still shows the status if one arrived. An HTTP
        // error such as 404 is CURLE_OK here and sets no error text.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
        if (code == CURLE_OK)
        {
            return;
        }
        // Both refusals by OnBody look like the same write error to libcurl, so the recorded
        // causes are tested before its own code.
        if (result.tooLarge)
        {
            result.error = "answer larger than " + std::to_string(t.maxBody) + " bytes";
        }
        else if (!t.fileError.empty())
        {
            result.error = "cannot write the download: " + t.fileError;
        }
        else if (code == CURLE_ABORTED_BY_CALLBACK)
        {
            result.error = "stopped";
        }
        else
        {
            result.error = reason[0] != '\0' ? reason : curl_easy_strerror(code);
        }
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    }
};

namespace
{

curl_slist* HeaderList(const std::vector<std::string>& headers)
{
    curl_slist* list = nullptr;
    for (const std::string& header : headers)
    {
        // A failed append returns null and leaves the old list intact, so the result goes to next
        // first; otherwise the headers gathered so far could not be freed.
        curl_slist* next = curl_slist_append(list, header.c_str());
        if (next == nullptr)
        {
            break;
        }
        list = next;
    }
    return list;
}

} // namespace

HttpClient::HttpClient(HttpClientOptions options) : impl(std::make_unique<Impl>())
{
    // Global initialisation has to come before the first handle and runs once per process, however
    // many clients are made.
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl->options = std::move(options);
    impl->curl = curl_easy_init();
}

HttpClient::~HttpClient()
{
    if (impl->curl != nullptr)
    {
        curl_easy_cleanup(impl->curl);
    }
}

HttpResult HttpClient::Request(const std::string& method, const std::string& url,
                               const std::vector<std::string>& headers, const std::string& body)
{
    HttpResult result;
    if (impl->curl == nullptr)
    {
        result.error = "no HTTP client";
        return result;
    }
    Transfer t;
    t.result = &result;
    t.maxBody = impl->options.maxBodyBytes;
    curl_slist* list = HeaderList(headers);
    impl->Prepare(t, url, list);
    curl_easy_setopt(impl->curl, CURLOPT_TIMEOUT_MS, impl->options.requestTimeoutMs);
    if (method == "POST" || method == "PUT")
    {
        // libcurl keeps only the pointer, so body has to live until Perform returns; the explicit
        // size lets it contain zero bytes.
        curl_easy_setopt(impl->curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(impl->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (method == "PUT")
        {
            curl_easy_setopt(impl->curl, CURLOPT_CUSTOMREQUEST, "PUT");
        }
    }
    else if (method != "GET")
    {
        curl_easy_setopt(impl->curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    impl->Perform(t, result);
    curl_slist_free_all(list);
    return result;
}

HttpResult HttpClient::Download(const std::string& url, const std::vector<std::string>& headers,
                                const std::string& path, k64u maxBytes, long timeoutMs,
                                const std::atomic<bool>* stop, const std::function<void(k64u)>& progress)
{
    HttpResult result;
    if (impl->curl == nullptr)
    {
        result.error = "no HTTP client";
        return result;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        result.error = "cannot open the download: " + std::string(std::strerror(errno));
        return result;
    }
    Transfer t;
    t.result = &result;
    t.maxBody = impl->options.maxBodyBytes;
    t.fd = fd;
    t.offset = HttpFileSize(path);
    t.toFile = true;
    t.stop = stop;
    t.progress = &progress;
    curl_slist* list = HeaderList(headers);
    impl->Prepare(t, url, list);
    curl_easy_setopt(impl->curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    std::string range;
    if (t.offset > 0 || maxBytes > 0)
    {
        range = std::to_string(t.offset) + "-";
        if (maxBytes > 0)
        {
            // Both ends of a range count, hence the minus 1: offset 1000 and maxBytes 500 ask for
            // 1000-1499, while maxBytes 0 leaves the end open.
            range += std::to_string(t.offset + maxBytes - 1);
        }
        curl_easy_setopt(impl->curl, CURLOPT_RANGE, range.c_str());
    }
    impl->Perform(t, result);
    curl_slist_free_all(list);
    // What arrived is kept for the next range, also after a broken transfer.
    if (::fdatasync(fd) != 0 && result.error.empty())
    {
        result.error = "cannot write the download: " + std::string(std::strerror(errno));
    }
    ::close(fd);
    return result;
}

k64u HttpFileSize(const std::string& path)
{
    struct stat info;
    // A file that cannot be examined counts as empty, so a missing one gives the same 0 as a new
    // one.
    if (::stat(path.c_str(), &info) != 0)
    {
        return 0;
    }
    return static_cast<k64u>(info.st_size);
}

} // namespace VxHost
