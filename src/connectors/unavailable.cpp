/*
 * Makes a placeholder connector that takes its descriptor by value and owns it. The connector
 * repeats the descriptor's identity, category, flags and settings form, and answers health, search
 * and sync with the one "not available" text.
 */
#include "connectors/unavailable.hpp"

#include <fmt/format.h>

namespace orvik::connectors {
namespace {

class UnavailableConnector final : public Connector {
public:
    explicit UnavailableConnector(ConnectorDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

    std::string id() const override { return descriptor_.id; }
    std::string display_name() const override { return descriptor_.display_name; }
    ConnectorCategory category() const override { return descriptor_.category; }
    std::vector<ConfigField> config_schema() const override { return descriptor_.config_schema; }
    bool has_sync() const override { return descriptor_.has_sync; }
    bool has_discover() const override { return descriptor_.has_discover; }

    // The config is ignored; the answer never varies.
    HealthStatus health_check(const ConnectorConfig&) const override {
        return HealthStatus::unreachable(unavailable_text(descriptor_));
    }
    Result<std::vector<SearchResult>> search(std::string_view, const ConnectorConfig&) const override {
        return fail(unavailable_text(descriptor_));
    }
    // A source whose descriptor declares no sync reports not_supported. One that declares sync
    // fails with the unavailable text.
    SyncOutcome sync(const ConnectorConfig&, const SyncContext&) const override {
        if (!descriptor_.has_sync) return SyncOutcome::not_supported();
        return SyncOutcome::failed(unavailable_text(descriptor_));
    }

private:
    ConnectorDescriptor descriptor_;
};

}  // namespace

// A display name "Notes" gives "Notes is not available in this build".
std::string unavailable_text(const ConnectorDescriptor& descriptor) {
    return fmt::format("{} is not available in this build", descriptor.display_name);
}

std::shared_ptr<const Connector> make_unavailable_connector(ConnectorDescriptor descriptor) {
    return std::make_shared<UnavailableConnector>(std::move(descriptor));
}

}  // namespace orvik::connectors
