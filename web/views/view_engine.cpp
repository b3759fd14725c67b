// Loading walks the directory once, depth first in byte order, never entering a link; a failed
// walk keeps what it parsed before the failure. Rendering looks the template up under the
// shared lock and executes it outside every engine lock.
#include "web/views/view_engine.h"

#include "web/views/template_render.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web {
namespace {

// "op path: message", the message as the system gives it but starting in lower case.
core::Unexpected<core::Error> systemError(std::string_view op, const std::string& path, int err) {
    std::string message = std::generic_category().message(err);
    if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z')
        message[0] = static_cast<char>(message[0] - 'A' + 'a');
    return core::unexpected(core::Error(std::string(op) + " " + path + ": " + message));
}

[[nodiscard]] core::Result<void, core::Error> readFile(const std::string& path, std::string& text) {
    // open follows a link to a file, which is what a template file that is a link needs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return systemError("open", path, errno);
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return systemError("read", path, err);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

class Walk {
  public:
    Walk(const std::string& root, const std::string& extension, tmpl::TemplateSet& set)
        : root_(root), extension_(extension), set_(set) {}

    [[nodiscard]] core::Result<void, core::Error> entry(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return systemError("lstat", path, errno);
        if (S_ISDIR(st.st_mode))
            return directory(path);
        if (path.size() <= extension_.size() || !path.ends_with(extension_))
            return {};
        std::string text;
        if (auto read = readFile(path, text); !read)
            return read;
        return set_.parse(templateName(path), text);
    }

  private:
    [[nodiscard]] core::Result<void, core::Error> directory(const std::string& path) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            return systemError("open", path, errno);
        std::vector<std::string> names;
        while (true) {
            errno = 0;
            const dirent* d = ::readdir(dir);
            if (!d) {
                if (errno != 0) {
                    const int err = errno;
                    ::closedir(dir);
                    return systemError("readdirent", path, err);
                }
                break;
            }
            const std::string_view name = d->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        ::closedir(dir);
        // std::string compares as unsigned bytes: the byte order the walk promises.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            if (auto loaded = entry(path + "/" + name); !loaded)
                return loaded;
        return {};
    }

    std::string templateName(const std::string& path) const {
        std::string_view rel = path;
        if (rel.starts_with(root_) && rel.size() > root_.size() && rel[root_.size()] == '/')
            rel.remove_prefix(root_.size() + 1);
        rel.remove_suffix(extension_.size());
        return std::string(rel);
    }

    const std::string& root_;
    const std::string& extension_;
    tmpl::TemplateSet& set_;
};

} // namespace

ViewEngine::ViewEngine(std::string directory, std::string extension)
    : directory_(std::move(directory)), extension_(std::move(extension)) {}

ViewEngine::~ViewEngine() = default;

std::unique_ptr<ViewEngine> newViewEngine(std::string directory, std::string extension) {
    return std::make_unique<ViewEngine>(std::move(directory), std::move(extension));
}

core::Result<void, core::Error> loadViews(ViewEngine& engine) {
    if (engine.loaded_.load(std::memory_order_acquire))
        return {};
    std::unique_lock lock(engine.mutex_);
    if (engine.loaded_.load(std::memory_order_relaxed))
        return {};
    tmpl::ParseOptions options;
    options.left = engine.left_;
    options.right = engine.right_;
    options.functions = engine.functions_;
    engine.set_ = std::make_unique<tmpl::TemplateSet>(engine.directory_, std::move(options));
    // Set before the walk: a failed load is never retried.
    engine.loaded_.store(true, std::memory_order_release);
    Walk walk(engine.directory_, engine.extension_, *engine.set_);
    return walk.entry(engine.directory_);
}

core::Result<void, core::Error> renderView(const ViewEngine& engine, std::string& out,
                                           std::string_view name, const Value& data) {
    out.clear();
    const tmpl::TemplateSet* set = nullptr;
    {
        std::shared_lock lock(engine.mutex_);
        if (engine.set_ && engine.set_->contains(name))
            set = engine.set_.get();
    }
    if (!set)
        return core::unexpected(
            core::Error("render: template " + std::string(name) + " does not exist"));
    tmpl::ExecOptions options;
    options.embedName = engine.layoutName_;
    options.embedded = nullptr; // no layout wraps a page rendered here
    return set->execute(name, data, out, options);
}

bool hasView(const ViewEngine& engine, std::string_view name) {
    std::shared_lock lock(engine.mutex_);
    return engine.set_ && engine.set_->contains(name);
}

core::Result<void, core::Error> renderView(const ViewEngine& engine, std::string& out,
                                           std::string_view name) {
    static const Value kNoData = Value::map();
    return renderView(engine, out, name, kNoData);
}

core::Handled indexHandler(const ViewEngine& engine, core::RequestContext& ctx) {
    // Rendered in the context's buffer, whose capacity the next requests reuse.
    std::string& buffer = ctx.scratch(core::RequestContext::Scratch::Page);
    if (auto rendered = renderView(engine, buffer, "index"); !rendered) {
        buffer.clear();
        return rendered.error().wrap("failed to render: ");
    }
    ctx.setContentType("text/html; charset=utf-8");
    ctx.setBody(buffer);
    return core::Handled::Answered;
}

} // namespace web
