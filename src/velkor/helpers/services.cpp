// Bounds of the checks the commands make of outside services, read at each check (seconds).
#include <vk/vk.hpp>

VK_MODULE_PART(services, m) {
    // How long a check that the market-data service can be reached waits for a connection. The
    // check is made when a fetch came back empty without the library saying why, to tell a
    // service that is down from a symbol without data.
    m.attr("MARKET_DATA_REACH_TIMEOUT") = 5.0;
    // How long the SEC filings commands wait for a connection to SEC EDGAR before their first
    // request; without one they answer at once instead of after the library's retries.
    m.attr("EDGAR_REACH_TIMEOUT") = 5.0;
}
