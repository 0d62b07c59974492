# Warning flags for the project's own targets. Applied PRIVATE, so users of the library never
# inherit them.
set(BLOCKSUPPORT_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
if(BLOCKSUPPORT_WERROR)
  list(APPEND BLOCKSUPPORT_WARNINGS -Werror)
endif()

function(blocksupport_set_warnings target)
  target_compile_options(${target} PRIVATE ${BLOCKSUPPORT_WARNINGS})
endfunction()
