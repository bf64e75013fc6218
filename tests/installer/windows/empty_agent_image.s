# An installer without an agent inside: its install fails at once, which the
# wine tests use to see the failure box and that no wait box follows it.
    .section .rdata,"dr"
    .globl marvek_agent_image_start
    .globl marvek_agent_image_end
marvek_agent_image_start:
marvek_agent_image_end:
