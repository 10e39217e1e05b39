/* MQTT message-type names, random numbers, thread stack size, mutex forwards. */
#include "Utils.h"

#include <pthread.h>
#include <random>

// An unlisted type, such as 5, yields the text "NULL" and not a null pointer, so the result can go
// straight into a "%s" format.
const char* Utils_GetMqttMsgTypeName(int iMsgType)
{
    switch (iMsgType) {
    case 1:
        return "MSG_CONNECT";
    case 2:
        return "MSG_CONNACK";
    case 3:
        return "MSG_PUBLISH";
    case 4:
        return "MSG_PUBLISH_ACK";
    case 8:
        return "MSG_SUBSCRIBE";
    case 9:
        return "MSG_SUBSCRIBE_ACK";
    case 10:
        return "MSG_UNSUBSCRIBE";
    case 11:
        return "MSG_UNSUBSCRIBE_ACK";
    case 12:
        return "MSG_PINGREQ";
    case 13:
        return "MSG_PINGRSP";
    case 14:
        return "MSG_DISCONNECT";
    case 96:
        return "MSG_PRIVATE_SESSION_KEY_SEARCH";
    case 101:
        return "MSG_PRIVATE_ERROR";
    case 111:
        return "MSG_PRIVATE_INIT_AUTH_CONTEXT";
    default:
        return "NULL";
    }
}

int Utils_Rand(BOOL bSeed)
{
    // The numbers end up in nonces and identifiers: no seeded generator, whatever bSeed says.
    (void)bSeed;
    // The runtime's random bytes come first; if they fail, the assert hook is called and
    // std::random_device supplies the value.
    uint32_t dwValue = 0;
    if (VDL_GetRandomBytes(&dwValue, sizeof(dwValue)) != 0) {
        Utils_Assert();
        std::random_device rd;
        dwValue = rd();
    }
    // Clearing the top bit keeps the result between 0 and 2147483647, so it is never negative as
    // an int.
    return (int)(dwValue & 0x7FFFFFFFu);
}

// Reads the attributes of the calling thread, so it must run on the thread in question. A result
// of 0 means that the size could not be read.
size_t Utils_GetThreadStackSize(void)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 0;
    }
    void* pAddr = NULL;
    size_t dwSize = 0;
    if (pthread_attr_getstack(&attr, &pAddr, &dwSize) != 0) {
        dwSize = 0;
    }
    // pthread_getattr_np may allocate inside attr, so it is destroyed even when reading the stack
    // failed.
    pthread_attr_destroy(&attr);
    return dwSize;
}

int Utils_GetSysLastError(void)
{
    return VDL_GetSystemLastError();
}

// This and the three forwards below hand back the runtime's result code unchanged.
int Utils_MutexCreate(VDL_MUTEX_T* pMutex)
{
    return VDL_MutexCreate(pMutex);
}

int Utils_MutexDestroy(VDL_MUTEX_T* pMutex)
{
    return VDL_MutexDestroy(pMutex);
}

int Utils_MutexLock(VDL_MUTEX_T* pMutex)
{
    return VDL_MutexLock(pMutex);
}

int Utils_MutexUnlock(VDL_MUTEX_T* pMutex)
{
    return VDL_MutexUnlock(pMutex);
}
