/*
 * Builds the card-lock wait from the request's cancellation token and the writer's deadline minus
 * kCardWorkReserve. With no deadline, until keeps its default.
 */
#include "api/card_wait.hpp"

namespace tarvikvx {

CardLockWait cardLockWait(const platform::http::ResponseWriter& w, const platform::http::Request& r)
{
    CardLockWait wait;
    wait.gone = r.cancellation().token();
    if (const platform::http::TimePoint deadline = w.writeDeadline(); deadline != platform::http::TimePoint{})
        wait.until = deadline - kCardWorkReserve;
    return wait;
}

} // namespace tarvikvx
