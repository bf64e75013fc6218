#include "agent_image.h"

// Bounds of the bytes that agent_image.s includes with .incbin.
extern "C" const char marvek_agent_image_start[];
extern "C" const char marvek_agent_image_end[];

namespace printagent::installer {

std::string_view agentImage() {
  return {marvek_agent_image_start, static_cast<std::size_t>(marvek_agent_image_end - marvek_agent_image_start)};
}

}  // namespace printagent::installer
