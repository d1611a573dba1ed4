# The simulator's runtime for a 32-bit ARM agent (sim/cross/): the guest shim,
# built with the cross compiler into the same runtime directory as the host
# shim, and the MTD door, a host program. Without the cross compiler the
# simulator runs host programs only and says so when given an ARM one.
# Needs FOTA_SIM_RUNTIME_DIR.
set(FOTA_GUEST_SOURCES
  ${PROJECT_SOURCE_DIR}/sim/shim/shim.c
  ${PROJECT_SOURCE_DIR}/sim/shim/exec.c
  ${PROJECT_SOURCE_DIR}/sim/shim/host_exec.c
  ${PROJECT_SOURCE_DIR}/sim/shim/sleeps.c
  ${PROJECT_SOURCE_DIR}/sim/cross/guest_shim.c)

add_executable(fota_mtd_door ${PROJECT_SOURCE_DIR}/sim/cross/mtd_door.c)
target_include_directories(fota_mtd_door PRIVATE ${PROJECT_SOURCE_DIR}/sim/shim ${PROJECT_SOURCE_DIR}/include)
target_compile_options(fota_mtd_door PRIVATE -fno-sanitize=all)
target_link_options(fota_mtd_door PRIVATE -fno-sanitize=all)
set_target_properties(fota_mtd_door PROPERTIES OUTPUT_NAME fota-mtd-door
                      RUNTIME_OUTPUT_DIRECTORY ${FOTA_SIM_RUNTIME_DIR})

find_program(FOTA_ARMHF_CC arm-linux-gnueabihf-gcc)
if(FOTA_ARMHF_CC)
  set(guest_shim ${FOTA_SIM_RUNTIME_DIR}/libfota_shim_armhf.so)
  set(guest_flags -shared -fPIC -O2 -Wall -Wextra -D_FILE_OFFSET_BITS=64
      # The pass mark of the host's write filter has no room in 32-bit
      # registers; the emulator's host shim serves the guest's writes instead.
      -Wno-shift-count-overflow)
  if(FOTA_WERROR)
    list(APPEND guest_flags -Werror)
  endif()
  add_custom_command(OUTPUT ${guest_shim}
    COMMAND ${FOTA_ARMHF_CC} ${guest_flags}
            -I${PROJECT_SOURCE_DIR}/sim/shim -I${PROJECT_SOURCE_DIR}/sim/cross -I${PROJECT_SOURCE_DIR}/include
            ${FOTA_GUEST_SOURCES} -ldl -o ${guest_shim}
    DEPENDS ${FOTA_GUEST_SOURCES} ${PROJECT_SOURCE_DIR}/sim/shim/shim.h ${PROJECT_SOURCE_DIR}/sim/shim/host_exec.h
            ${PROJECT_SOURCE_DIR}/sim/shim/sim_trace.h ${PROJECT_SOURCE_DIR}/sim/cross/mtd_door.h
    COMMENT "Building the simulator's shim for 32-bit ARM programs")
  add_custom_target(fota_guest_shim ALL DEPENDS ${guest_shim})
endif()
